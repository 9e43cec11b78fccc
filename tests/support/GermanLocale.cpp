/*
 * Switches the process's message locale to German and puts the earlier one back on destruction.
 * The installed locale is tried first; failing that, one is compiled into a temporary folder, and
 * LOCPATH is pointed there before the second try. Locale and environment belong to the whole
 * process, so two such objects must not overlap.
 */
#include "support/GermanLocale.h"

#include "support/ChildProcess.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace ondrik::testing {
namespace {

constexpr const char* germanLocale = "de_DE.UTF-8";

bool compileGermanLocale(const std::string& folder) {
    ChildProcess::Options options;
    options.collectErrors = true;
    ChildProcess localedef(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", folder + "/" + germanLocale}, options);
    const ChildProcess::Finished finished = localedef.wait();
    // localedef exits 1 for warnings about the locale's sources; the files are written.
    return finished.exitStatus >= 0 && finished.exitStatus <= 1 &&
           std::filesystem::exists(folder + "/" + germanLocale + "/LC_MESSAGES");
}

} // namespace

// A null locale name only queries. The answer is copied into a string because later setlocale
// calls may overwrite the C library's buffer.
GermanLocale::GermanLocale() : previousLocale_(std::setlocale(LC_MESSAGES, nullptr)) {
    if (std::setlocale(LC_MESSAGES, germanLocale) != nullptr) {
        usable_ = true;
        return;
    }
    folder_ = std::make_unique<TemporaryDirectory>();
    const std::string folder = folder_->path().string();
    if (!compileGermanLocale(folder)) {
        ADD_FAILURE() << "no German locale installed, and localedef could not make one";
        return;
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    usable_ = std::setlocale(LC_MESSAGES, germanLocale) != nullptr;
    EXPECT_TRUE(usable_) << "the locale compiled in " << folder << " was not accepted";
}

GermanLocale::~GermanLocale() {
    ::unsetenv("LANGUAGE");
    std::setlocale(LC_MESSAGES, previousLocale_.c_str());
    if (folder_) {
        ::unsetenv("LOCPATH");
    }
}

void GermanLocale::preferLanguage(const std::string& language) const {
    ::setenv("LANGUAGE", language.c_str(), 1);
    // Asking for the locale already in force may change nothing, so the detour through "C" makes
    // it a real switch.
    std::setlocale(LC_MESSAGES, "C");
    std::setlocale(LC_MESSAGES, germanLocale);
}

} // namespace ondrik::testing
