// z7-tmplcrypt encrypt FILE   GtkBuilder XML -> window template on stdout
// z7-tmplcrypt decrypt FILE   window template -> plain XML on stdout
//
// The build makes every glade/*.gte from ui/*.ui with this tool, using the
// same key as the program; decrypt is for looking into a template.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "GUI/tea.h"

namespace {

constexpr int kExitBadFile = 1;
constexpr int kExitUsage = 2;

int usage() {
    std::cerr << "usage: z7-tmplcrypt encrypt|decrypt FILE\n"
                 "  encrypt: writes the window template of a GtkBuilder file to standard output\n"
                 "  decrypt: writes the plain text of a window template to standard output\n";
    return kExitUsage;
}

int fail(const std::string& message) {
    std::cerr << "z7-tmplcrypt: " << message << "\n";
    return kExitBadFile;
}

bool writeOut(const char* data, std::size_t size) {
    return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

int encrypt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot open: " + std::strerror(errno));
    std::vector<uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(path + ": cannot read");
    if (text.empty()) return fail(path + ": empty file");
    // The program strips trailing zero bytes as padding and the builder stops
    // at the first one, so a text holding a zero byte would come back cut.
    if (std::memchr(text.data(), 0, text.size()) != nullptr) return fail(path + ": holds a zero byte, not a text");

    text.resize((text.size() + kTeaBlockSize - 1) / kTeaBlockSize * kTeaBlockSize, 0);
    encipher_blocks(text.data(), text.size(), templateKey);
    if (!writeOut(reinterpret_cast<const char*>(text.data()), text.size())) return fail("cannot write the output");
    return 0;
}

int decrypt(const std::string& path) {
    std::unique_ptr<char[]> text;
    int length = 0;
    try {
        decrypt_file(path, &text, &length);
    } catch (CTemplateException& e) {
        return fail(e.message);
    }
    if (!writeOut(text.get(), std::size_t(length))) return fail("cannot write the output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string command = argv[1];
    if (command == "encrypt") return encrypt(argv[2]);
    if (command == "decrypt") return decrypt(argv[2]);
    return usage();
}
