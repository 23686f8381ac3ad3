/*
 * Gives MdbCounters its reset by copying in a default-constructed value.
 */
#include "Mdb/MdbIface.h"

void MdbCounters::reset() { *this = MdbCounters(); }
