#pragma once
// Checks and trace stack of the procedural board-link layer, and the result
// codes every function of the layer returns.
//
// Two kinds of check, both compiled into every build and both writing to
// standard error:
//   DBG_VERIFY(cond)  "[file:line] verify failed 'cond'", trace dump, continue;
//   DBG_ASSERT(cond)  "[file:line] assertion failed 'cond'", trace dump, abort.
// Object checks (DBG_CHECK_OBJECT) verify that a record argument is present
// and run its structure verifier on entry and again when the calling scope
// ends; the verifier runs between dbg_trace_push and dbg_trace_pop so a
// failure names where it was called from.  Structure checks only report.
//
// The trace stack is process-wide and unsynchronised: a diagnostic aid only.

// Result codes: 0 or a positive count is success.
enum {
    ERR_OK = 0,                 // success, nothing more to report
    ERR_BUFFER_OVERRUN = -1,    // an output buffer is full
    ERR_INVALID_ARG = -2,       // null or out-of-range argument
    ERR_EOF = -3,               // no more data / already at end of frame
    ERR_UNKNOWN = -4,           // I/O failure or undecodable escape sequence
    ERR_NOT_READY = -5,         // device not opened or no answer
    ERR_NOT_IMPLEMENTED = -6,   // defined, never produced here
    ERR_LOW_MEM = -7,           // an allocation failed
};

enum { DBG_TRACE_STACK_SIZE = 10 };

struct dbg_trace_item {
    const char* file;
    int line;
};

extern dbg_trace_item dbg_trace_stack[DBG_TRACE_STACK_SIZE];
extern int dbg_trace_sp;

// Pushes an entry; ignored when the stack is full.
void dbg_trace_push(const char* file, int line);
// Pops the top entry into the non-null outputs; ignored when empty.
void dbg_trace_pop(const char** file, int* line);
// Prints "file %s, line %d\n" per entry, oldest first, to standard error.
void dbg_trace_dump();

// Reports a failed verify (and dumps the trace); returns.
void dbg_verify_failed(const char* file, int line, const char* text);
// Reports a failed assertion, dumps the trace and aborts.
[[noreturn]] void dbg_assert_failed(const char* file, int line, const char* text);

#define DBG_VERIFY(cond) \
    ((cond) ? true : (dbg_verify_failed(__FILE__, __LINE__, #cond), false))
#define DBG_ASSERT(cond) \
    ((cond) ? (void)0 : dbg_assert_failed(__FILE__, __LINE__, #cond))

// Checks a record on construction and again on destruction (scope end).
template <class T>
class dbg_object_check {
public:
    dbg_object_check(const T* p, void (*verifier)(const T*), const char* text,
                     const char* file, int line)
        : p_(p), verifier_(verifier), text_(text), file_(file), line_(line) {
        check();
    }
    ~dbg_object_check() {
        if (p_ != nullptr)
            check();
    }
    dbg_object_check(const dbg_object_check&) = delete;
    dbg_object_check& operator=(const dbg_object_check&) = delete;

    bool ok() const { return p_ != nullptr; }
    // For records the function itself frees: no check at scope end.
    void release() { p_ = nullptr; }

private:
    void check() const {
        if (p_ == nullptr) {
            dbg_verify_failed(file_, line_, text_);
            return;
        }
        dbg_trace_push(file_, line_);
        verifier_(p_);
        dbg_trace_pop(nullptr, nullptr);
    }

    const T* p_;
    void (*verifier_)(const T*);
    const char* text_;
    const char* file_;
    int line_;
};

// Declares the check of record argument p with its structure verifier;
// use DBG_OBJECT_OK(p) to learn whether p was present.
#define DBG_CHECK_OBJECT(verifier, p) \
    dbg_object_check dbg_check_##p((p), (verifier), "(" #p ") != NULL", __FILE__, __LINE__)
#define DBG_OBJECT_OK(p) (dbg_check_##p.ok())
#define DBG_OBJECT_RELEASE(p) (dbg_check_##p.release())
