#pragma once
// The operator's settings, kept in "z7.config" (libconfig format) in the
// working directory.  Each setting loads itself when constructed, creating
// the file or its missing key with the default, and stores the whole file
// whenever it is set.
//
// Safety promises beyond the plain load/store cycle:
//  - a store never leaves a half-written or empty file: the new text goes to
//    a temporary file in the same directory, is flushed to disk, and is then
//    renamed over the old one;
//  - a file that cannot be parsed, or holds a key of the wrong type, is kept
//    as "z7.config.bad" before it is recreated, so the operator's prices and
//    password can be recovered by hand;
//  - where the file can be neither read nor created (a read-only file
//    system), the settings keep their defaults in memory, one error record
//    says so, and Set throws CConfigIOException.
//
// Only the GUI thread reads or sets settings; nothing here is locked.

#include <libconfig.h++>

#include <string>

#include "Core/Exception.h"

Z7_DECLARE_EXCEPTION(CConfigReadOnlyParamException, "Can't set ReadOnly Param!");
Z7_DECLARE_EXCEPTION(CConfigIOException, "Config file IO exception!");

// The parsed file, shared by every setting.
extern libconfig::Config cfgFile;

// What every setting has: its key and whether Set may change it.
class CConfigParam {
public:
    // Stores both, then creates an empty file if there is none.
    CConfigParam(const std::string& name, bool readOnly);

    // True when "z7.config" opens for reading; else logs
    // "No config file present!" (error).
    bool IsCfgFilePresent();
    // Creates "z7.config" empty (or cuts it to zero) and logs
    // "Create config file." (information).
    void CreateCfgFile();

protected:
    bool readOnly;
    std::string name;
};

// A setting of libconfig type string.
class CConfigStrParam : public CConfigParam {
public:
    // Loads the key, or appends it with defaultValue when it is missing.
    CConfigStrParam(const std::string& name, bool readOnly, const std::string& defaultValue);
    // The value in memory; no file access.
    std::string Get();
    // Throws CConfigReadOnlyParamException for a read-only setting (nothing
    // changes), else keeps v in memory and stores it, throwing
    // CConfigIOException when the file cannot be re-read, lacks the key or
    // cannot be written.
    void Set(const std::string& v);

private:
    std::string value;
};

// A setting of libconfig type integer, read as unsigned 32 bits.
class CConfigUint32Param : public CConfigParam {
public:
    CConfigUint32Param(const std::string& name, bool readOnly, unsigned defaultValue);
    unsigned Get();
    void Set(unsigned v);  // as CConfigStrParam::Set

private:
    unsigned value;
};

// The eleven settings, constructed (and appended to a new file) in this order.
class CConfig {
public:
    CConfig();

    CConfigStrParam Password;
    CConfigStrParam SupportString;
    CConfigUint32Param SingleCopyPrice;
    CConfigUint32Param DuplexCopyPrice;
    CConfigUint32Param SinglePrintPrice;
    CConfigUint32Param DuplexPrintPrice;
    CConfigUint32Param ResetTimeout;
    CConfigUint32Param ResetCredit;
    CConfigUint32Param PaperLimit;
    CConfigStrParam SelectFilePath;
    CConfigUint32Param XeroxUseLot2;
};

// Names and defaults, for callers that show or reset them.
namespace ConfigDefaults {
extern const char* const kFileName;     // "z7.config"
extern const char* const kBadFileName;  // "z7.config.bad"
extern const char* const kPassword;     // one of the keyboard's password letters
extern const char* const kSupportString;
extern const char* const kSelectFilePath;
}
