#pragma once
// The system-log facade.  One global instance, slog, opens the log with the
// identifier "Z7" (facility user) during static initialisation and writes
// "Z7 started." before main runs; its destruction at process exit writes
// "Z7 stopped." and closes the connection.  Safe from any thread: the C
// library serialises syslog(3).

class CSLog {
public:
    // ident must live for the whole process: the C library keeps the pointer.
    explicit CSLog(const char* ident);
    ~CSLog();
    CSLog(const CSLog&) = delete;
    CSLog& operator=(const CSLog&) = delete;

    // One record each at LOG_INFO, LOG_DEBUG, LOG_WARNING and LOG_ERR.  The
    // text is never used as a format.
    void Info(const char* text);
    void Dbg(const char* text);
    void Warn(const char* text);
    void Err(const char* text);
};

extern CSLog slog;
