/*
 * For the object's lifetime, the working directory is a fresh mkdtemp directory under the system
 * temp path; afterwards the previous directory is restored and the scratch tree deleted.
 */
#include "ScratchDir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

ScratchDir::ScratchDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) old_ = cwd;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/z7-diag-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr && chdir(tmpl.c_str()) == 0) dir_ = tmpl;
}

ScratchDir::~ScratchDir() {
    if (dir_.empty()) return;
    if (!old_.empty() && chdir(old_.c_str()) != 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}
