/*
 * Builds the base of every thrown failure and turns the throw site into text.
 */
#include "Core/Exception.h"

#include <cstdio>

CException::CException(const std::string& file, int line, const std::string& msg)
    : message(msg) {
    char lineText[16];
    std::snprintf(lineText, sizeof lineText, "%i", line);
    source = file + "(" + lineText + ")";
}
