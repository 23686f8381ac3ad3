#pragma once
// The one base of every failure the program throws.
//
// Policy: a component throws a concrete CException-derived object *by value*
// with the throwing file and line (use Z7_THROW) and an empty message or the
// name of the failing operation.  The class names the kind of failure and
// GetStdMsg() gives its fixed text.  The controller and the GUI catch with
// catch-all handlers; only main() catches by type.

#include <string>

class CException {
public:
    // Stores message; source becomes file + "(" + line + ")".
    CException(const std::string& file, int line, const std::string& message);
    CException(const CException&) = default;

    // The fixed text of the concrete class.
    virtual std::string GetStdMsg() = 0;

    std::string message;  // empty, or the failing operation's name
    std::string source;   // "file(line)" of the throw site

protected:
    // Not virtual on purpose: exceptions are caught by concrete value, and
    // nothing deletes one through a base pointer.
    ~CException() = default;
};

// Declares a family member whose only difference is its fixed text.
#define Z7_DECLARE_EXCEPTION(Name, stdText)                                   \
    class Name : public CException {                                          \
    public:                                                                   \
        Name(const std::string& file, int line, const std::string& message)   \
            : CException(file, line, message) {}                              \
        std::string GetStdMsg() override { return stdText; }                  \
    }

// Throws Class by value with the current file and line.
#define Z7_THROW(Class, message) throw Class(__FILE__, __LINE__, (message))
