// Building windows from the enciphered templates the build made, and the
// templates that must be refused with a report naming the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "ChildProcess.h"
#include "GUI/dialog.h"
#include "GUI/gui.h"
#include "GuiHarness.h"

using namespace z7test;

namespace {

// Returns the empty string when getcwd fails, so a later comparison with a saved directory fails
// instead of crashing.
std::string currentDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

class Templates : public ::testing::Test {
protected:
    // Each test starts the GUI on the runtime directory the build filled with its enciphered
    // templates.
    void SetUp() override { startGui(Z7_RUNTIME_DIR); }
};

// A widget name paired with a check of its dynamic type, so one table can mix widget classes.
struct Named {
    const char* name;
    bool (*hasType)(Gtk::Widget*);
};

template <class T>
bool is(Gtk::Widget* w) {
    // A widget findByName did not find arrives as null and fails here just like one of the wrong
    // class.
    return dynamic_cast<T*>(w) != nullptr;
}

// Every widget the dialogs look up must be in their template, of its type.
TEST_F(Templates, DialogsBuildWithEveryWidgetTheyLookUp) {
    struct Case {
        const char* file;
        Gtk::Dialog* (*create)();
        std::vector<Named> widgets;
    } cases[] = {
        {"messageDialog.gte",
         [] { return static_cast<Gtk::Dialog*>(MessageDialog::create()); },
         {{"okLabel", is<Gtk::Label>},
          {"cancelLabel", is<Gtk::Label>},
          {"message", is<Gtk::Label>},
          {"okButton", is<Gtk::EventBox>},
          {"cancelButton", is<Gtk::EventBox>}}},
        {"progressDialog.gte",
         [] { return static_cast<Gtk::Dialog*>(ProgressDialog::create()); },
         {{"progressbar", is<Gtk::ProgressBar>}, {"cancelButton", is<Gtk::EventBox>}, {"message", is<Gtk::Label>}}},
    };
    // Saved once so that every case can check that building its dialog put the working directory
    // back.
    const std::string before = currentDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Gtk::Dialog* dialog = c.create();
        ASSERT_NE(dialog, nullptr);
        // The root of each template must carry the id "dialog", the id refusal() also asks for.
        EXPECT_STREQ(gtk_buildable_get_name(GTK_BUILDABLE(dialog->gobj())), "dialog");
        EXPECT_TRUE(dialog->get_modal());
        for (const Named& n : c.widgets) {
            SCOPED_TRACE(n.name);
            EXPECT_TRUE(n.hasType(findByName(*dialog, n.name)));
        }
        EXPECT_EQ(currentDir(), before) << "the build left the working directory changed";
    }
}

TEST_F(Templates, MissingRootGivesNull) {
    // A root id that the template lacks gives null rather than an exception.
    EXPECT_EQ(GUI::instance()->create_widget_from_crypted_file<MessageDialog>("messageDialog.gte", "noSuchRoot"),
              nullptr);
}

// Broken templates in a private installation directory.
class BrokenTemplates : public Templates {
protected:
    void SetUp() override {
        Templates::SetUp();
        home = currentDir();
        dir = makeTempDir("z7gte");
        // Entered before kTemplateDir is made, so that directory lies in the test's own temporary
        // tree.
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        ASSERT_EQ(::mkdir(kTemplateDir, 0700), 0);
    }
    void TearDown() override {
        // Leaves the temporary directory before deleting it, so later tests do not run inside a
        // removed directory.
        ASSERT_EQ(::chdir(home.c_str()), 0);
        removeTree(dir);
    }

    void putTemplate(const std::string& name, const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // Rounds the length up to whole cipher blocks, zero-filled: with 8-byte blocks, 70 bytes
        // become 72.
        bytes.resize((bytes.size() + kTeaBlockSize - 1) / kTeaBlockSize * kTeaBlockSize, 0);
        // Enciphered with the template key, so only the content is broken and not the cipher.
        encipher_blocks(bytes.data(), bytes.size(), templateKey);
        writeFile(std::string(kTemplateDir) + "/" + name, std::string(bytes.begin(), bytes.end()));
    }

    // The report of building file, or "" when it built.
    std::string refusal(const std::string& file) {
        try {
            // The widget built on success is dropped; only whether CTemplateException came
            // matters.
            GUI::instance()->create_widget_from_crypted_file<MessageDialog>(file, "dialog");
        } catch (CTemplateException& e) {
            return e.message;
        }
        return "";
    }

    // What the builder itself says about text.
    static std::string builderMessage(const std::string& text) {
        try {
            // Asks the toolkit itself, so the expected reason is whatever wording the installed
            // toolkit uses, not a copied string.
            Gtk::Builder::create_from_string(text);
        } catch (const Glib::Error& e) {
            return e.what();
        }
        return "";
    }

    std::string home, dir;
};

TEST_F(BrokenTemplates, RefusedWithTheFileAndTheReason) {
    const std::string mismatched = "<interface><object class=\"GtkDialog\" id=\"dialog\"></interface>";
    const std::string unknownClass = "<interface><object class=\"GtkNoSuchThing\" id=\"dialog\"/></interface>";
    putTemplate("mismatched.gte", mismatched);
    putTemplate("unknown.gte", unknownClass);
    // Twelve plain bytes are not a whole number of 8-byte blocks, so the length check refuses them
    // before any deciphering matters.
    writeFile(std::string(kTemplateDir) + "/odd.gte", std::string(12, 'x'));
    struct Case {
        const char* why;
        const char* file;
        std::string reason;
    } cases[] = {
        {"missing file", "missing.gte", "cannot open"},
        {"length not a multiple of 8", "odd.gte", "not a multiple of 8"},
        {"tags that do not match", "mismatched.gte", builderMessage(mismatched)},
        {"class the toolkit lacks", "unknown.gte", builderMessage(unknownClass)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // An empty reason would be found in any message and would hide a builder that unexpectedly
        // accepted the text.
        ASSERT_FALSE(c.reason.empty());
        std::string message = refusal(c.file);
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // Must hold after each refusal too; the comparison is with the temporary directory SetUp
        // entered.
        EXPECT_EQ(currentDir(), dir) << "the working directory was not restored";
    }
}

TEST_F(BrokenTemplates, MissingTemplateDirectoryIsRefused) {
    // Removing the directory SetUp made checks that the report names the directory as well as the
    // file.
    ASSERT_EQ(::rmdir(kTemplateDir), 0);
    std::string message = refusal("messageDialog.gte");
    EXPECT_NE(message.find("messageDialog.gte"), std::string::npos) << message;
    EXPECT_NE(message.find(kTemplateDir), std::string::npos) << message;
    EXPECT_EQ(currentDir(), dir);
}

}  // namespace
