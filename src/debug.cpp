/*
 * Holds the fixed-size trace stack and the failure reporters behind DBG_VERIFY and DBG_ASSERT.
 * Pushes beyond capacity and pops from an empty stack are dropped without a report, and both
 * reporters print the live entries oldest first.
 */
#include "debug.h"

#include <cstdio>
#include <cstdlib>

dbg_trace_item dbg_trace_stack[DBG_TRACE_STACK_SIZE];
int dbg_trace_sp = 0;

void dbg_trace_push(const char* file, int line) {
    if (dbg_trace_sp >= DBG_TRACE_STACK_SIZE)
        return;
    dbg_trace_stack[dbg_trace_sp].file = file;
    dbg_trace_stack[dbg_trace_sp].line = line;
    dbg_trace_sp++;
}

void dbg_trace_pop(const char** file, int* line) {
    if (dbg_trace_sp <= 0)
        return;
    dbg_trace_sp--;
    if (file != nullptr)
        *file = dbg_trace_stack[dbg_trace_sp].file;
    if (line != nullptr)
        *line = dbg_trace_stack[dbg_trace_sp].line;
}

void dbg_trace_dump() {
    // The dump trusts dbg_trace_sp as a count; a value outside 0..DBG_TRACE_STACK_SIZE aborts
    // through the assertion.
    DBG_ASSERT(dbg_trace_sp >= 0 && dbg_trace_sp <= DBG_TRACE_STACK_SIZE);
    for (int i = 0; i < dbg_trace_sp; i++)
        std::fprintf(stderr, "file %s, line %d\n", dbg_trace_stack[i].file, dbg_trace_stack[i].line);
}

void dbg_verify_failed(const char* file, int line, const char* text) {
    std::fprintf(stderr, "[%s:%d] verify failed '%s'\n", file, line, text);
    dbg_trace_dump();
}

void dbg_assert_failed(const char* file, int line, const char* text) {
    std::fprintf(stderr, "[%s:%d] assertion failed '%s'\n", file, line, text);
    // A broken depth would make the dump assert again; print what is sane.
    if (dbg_trace_sp >= 0 && dbg_trace_sp <= DBG_TRACE_STACK_SIZE)
        dbg_trace_dump();
    // Reached only after the report, so the message and trace are already on standard error when
    // abort ends the process.
    std::abort();
}
