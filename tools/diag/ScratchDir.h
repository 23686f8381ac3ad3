#pragma once
// A private scratch directory that is the working directory while the
// object lives; the old one is restored and the scratch removed after.

#include <string>

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

private:
    std::string old_;
    std::string dir_;
};
