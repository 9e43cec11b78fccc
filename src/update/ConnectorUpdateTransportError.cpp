/*
 * Turns a refused server answer into a general Error with a domain, a number and an English
 * message.
 */
#include "update/ConnectorUpdateTransportError.h"

#include <string>

namespace ondrik {

namespace {

std::string messageOf(ConnectorUpdateTransportError::Case errorCase, std::int64_t limit) {
    using Case = ConnectorUpdateTransportError::Case;
    switch (errorCase) {
    case Case::responseTooLarge:
        return "The update response is larger than " + std::to_string(limit) + " bytes.";
    case Case::invalidResponse:
        return "The update server sent no HTTP response.";
    case Case::invalidSizeLimit:
        return "The update client was given a negative size or redirect limit.";
    case Case::redirectRejected:
        return "The update server redirected to another origin.";
    case Case::tooManyRedirects:
        return "The update server redirected too many times.";
    }
    // Reached only by a value outside the named cases.
    return {};
}

} // namespace

Error ConnectorUpdateTransportError::toError() const {
    // The code is the case's position, from 0 for responseTooLarge to 4 for tooManyRedirects, so
    // reordering the enum changes it.
    return Error{domain, static_cast<std::int64_t>(case_), messageOf(case_, limit_)};
}

} // namespace ondrik
