#include "Config/Config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Core/sLog.h"

libconfig::Config cfgFile;

namespace ConfigDefaults {
const char* const kFileName = "z7.config";
const char* const kBadFileName = "z7.config.bad";
// 'k' is one of the letters the password keys of the on-screen keyboard
// type, so the default can be entered on the main menu's pass boxes.
const char* const kPassword = "k";
const char* const kSupportString =
    "Телефон технической поддержки не указан\n(задается в сервисном меню)";
const char* const kSelectFilePath = "/z7mnt";
}  // namespace ConfigDefaults

namespace {

using namespace ConfigDefaults;

// The new text is written here first; same directory, so rename() is atomic.
const char kTempFileName[] = "z7.config.tmp";

// Set once "z7.config" can be neither read nor created: from then on the
// settings keep their defaults and leave the disk alone.
bool storeUnavailable = false;
// A failed write of a missing key is reported once, not once per key.
bool writeFailureReported = false;

// A store that did not reach the disk; errno's text says why.
struct StoreError {
    std::string what;
};

StoreError storeError(const char* step) {
    return StoreError{std::string(step) + ": " + std::strerror(errno)};
}

void logError(const std::string& text) { slog.Err(text.c_str()); }

// Makes the rename itself durable.
void syncWorkingDirectory() {
    int dir = ::open(".", O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Writes cfgFile to the temporary file, flushes it to disk and renames it
// over "z7.config".  On any failure the old file is untouched.
void storeWholeFile() {
    FILE* out = std::fopen(kTempFileName, "w");
    if (out == nullptr) throw storeError("open z7.config.tmp");
    cfgFile.write(out);
    bool written = std::fflush(out) == 0 && !std::ferror(out) && ::fsync(fileno(out)) == 0;
    StoreError failure = storeError("write z7.config.tmp");
    if (std::fclose(out) != 0 && written) {
        written = false;
        failure = storeError("close z7.config.tmp");
    }
    if (!written) {
        std::remove(kTempFileName);
        throw failure;
    }
    if (std::rename(kTempFileName, kFileName) != 0) {
        failure = storeError("rename z7.config.tmp");
        std::remove(kTempFileName);
        throw failure;
    }
    syncWorkingDirectory();
}

// Typed access to a libconfig setting.
void readValue(const libconfig::Setting& s, std::string& out) { out = static_cast<const char*>(s); }
void readValue(const libconfig::Setting& s, unsigned& out) { out = static_cast<unsigned>(static_cast<int>(s)); }
void writeValue(libconfig::Setting& s, const std::string& v) { s = v; }
void writeValue(libconfig::Setting& s, unsigned v) { s = static_cast<int>(v); }
libconfig::Setting::Type typeOf(const std::string&) { return libconfig::Setting::TypeString; }
libconfig::Setting::Type typeOf(unsigned) { return libconfig::Setting::TypeInt; }

// Step 4 of loading: the key is missing, so it is appended with its default.
template <class T>
void appendDefault(const std::string& name, const T& value) {
    writeValue(cfgFile.getRoot().add(name, typeOf(value)), value);
    try {
        storeWholeFile();
    } catch (const StoreError& e) {
        if (!writeFailureReported) logError("Can't write config file: " + e.what);
        writeFailureReported = true;
    }
}

void markStoreUnavailable(const std::string& why) {
    storeUnavailable = true;
    logError("Config file can't be created, settings keep their defaults: " + why);
}

// Step 5 of loading: the file is broken.  The operator's original is kept
// as "z7.config.bad" before the file is recreated empty.
void recreateBadFile(CConfigParam& param) {
    slog.Err("Bad config file!");
    if (std::rename(kFileName, kBadFileName) == 0)
        logError(std::string("Bad config file kept as ") + kBadFileName);
    param.CreateCfgFile();
}

// Steps 2 to 5 of loading one setting; value holds the default on entry.
template <class T>
void loadSetting(CConfigParam& param, const std::string& name, T& value) {
    if (storeUnavailable) return;
    try {
        cfgFile.readFile(kFileName);
        readValue(cfgFile.lookup(name), value);
    } catch (const libconfig::SettingNotFoundException&) {
        appendDefault(name, value);
    } catch (const libconfig::ConfigException&) {
        // Unreadable, unparsable, or a key of the wrong type.
        recreateBadFile(param);
    }
}

// Steps 1 to 4 of Set.
template <class T>
void storeSetting(bool readOnly, const std::string& name, T& member, const T& v) {
    if (readOnly) Z7_THROW(CConfigReadOnlyParamException, "");
    member = v;
    try {
        cfgFile.readFile(kFileName);
        writeValue(cfgFile.lookup(name), v);
        storeWholeFile();
    } catch (const libconfig::ConfigException&) {
        Z7_THROW(CConfigIOException, "");
    } catch (const StoreError&) {
        Z7_THROW(CConfigIOException, "");
    }
}

}  // namespace

CConfigParam::CConfigParam(const std::string& n, bool ro) : readOnly(ro), name(n) {
    if (storeUnavailable) return;
    if (!IsCfgFilePresent()) CreateCfgFile();
}

bool CConfigParam::IsCfgFilePresent() {
    FILE* in = std::fopen(kFileName, "r");
    if (in == nullptr) {
        slog.Err("No config file present!");
        return false;
    }
    std::fclose(in);
    return true;
}

void CConfigParam::CreateCfgFile() {
    FILE* out = std::fopen(kFileName, "w");
    if (out == nullptr) {
        markStoreUnavailable(std::string(kFileName) + ": " + std::strerror(errno));
        return;
    }
    std::fclose(out);
    slog.Info("Create config file.");
}

CConfigStrParam::CConfigStrParam(const std::string& n, bool ro, const std::string& defaultValue)
    : CConfigParam(n, ro), value(defaultValue) {
    loadSetting(*this, name, value);
}

std::string CConfigStrParam::Get() { return value; }

void CConfigStrParam::Set(const std::string& v) { storeSetting(readOnly, name, value, v); }

CConfigUint32Param::CConfigUint32Param(const std::string& n, bool ro, unsigned defaultValue)
    : CConfigParam(n, ro), value(defaultValue) {
    loadSetting(*this, name, value);
}

unsigned CConfigUint32Param::Get() { return value; }

void CConfigUint32Param::Set(unsigned v) { storeSetting(readOnly, name, value, v); }

CConfig::CConfig()
    : Password("Password", false, kPassword),
      SupportString("SupportString", false, kSupportString),
      SingleCopyPrice("SingleCopyPrice", false, 100),
      DuplexCopyPrice("DuplexCopyPrice", false, 200),
      SinglePrintPrice("SinglePrintPrice", false, 200),
      DuplexPrintPrice("DuplexPrintPrice", false, 300),
      ResetTimeout("ResetTimeout", false, 60),
      ResetCredit("ResetCredit", false, 0),
      PaperLimit("PaperLimit", false, 50),
      SelectFilePath("SelectFilePath", true, kSelectFilePath),
      XeroxUseLot2("XeroxUseLot2", false, 0) {}
