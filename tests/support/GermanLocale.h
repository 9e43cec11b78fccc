#pragma once

#include "support/TemporaryDirectory.h"

#include <memory>
#include <string>

namespace ondrik::testing {

// Messages in German for the life of the object, through a real German
// locale: the system's when installed, else one compiled with localedef into a
// private folder. gettext ignores LANGUAGE under the C locales of newer C
// libraries, so C.UTF-8 with LANGUAGE=de is not enough.
class GermanLocale {
public:
    GermanLocale();
    ~GermanLocale();
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

    bool usable() const { return usable_; }
    // Asks for another language first (LANGUAGE), dropping gettext's kept lookups.
    void preferLanguage(const std::string& language) const;

private:
    std::string previousLocale_;
    // Only when the locale had to be compiled.
    std::unique_ptr<TemporaryDirectory> folder_;
    bool usable_ = false;
};

} // namespace ondrik::testing
