/*
 * Turns the KEYs of a request that name a key by user ID or address into fingerprints. The check
 * for selectable KEYs needs only the request, so it can refuse before the keyring is listed;
 * resolving obtains the listing through a callback and writes each fingerprint back into the
 * request. Both walk the KEYs with the same visitor, which stops at the first failure, so a failed
 * resolve can leave earlier KEYs already replaced.
 */
#include "client/KeySelection.h"

#include "client/ClientText.h"
#include "platform/AsciiText.h"
#include "platform/Strings.h"

#include <algorithm>
#include <optional>

namespace ondrik::KeySelection {

namespace {

// These lengths leave out a 0x prefix, so "0x" and 16 digits make a long key ID.
constexpr std::size_t fingerprintLength = 40;
constexpr std::size_t longKeyIDLength = 16;
constexpr std::size_t shortKeyIDLength = 8;

using Strings::translated;

// The code lets a caller tell several matches, for which candidates are listed, from the other
// failures without reading the text.
Failure selectionFailure(KeySelectionError code, const char* english,
                         std::initializer_list<std::string_view> arguments) {
    return fail(
        Error{errorDomain, static_cast<std::int64_t>(code), translated(english, arguments)});
}

std::string_view withoutHexPrefix(std::string_view key) {
    return key.starts_with("0x") || key.starts_with("0X") ? key.substr(2) : key;
}

bool isHexOfLength(std::string_view key, std::size_t length) {
    const std::string_view digits = withoutHexPrefix(key);
    return digits.size() == length && AsciiText::isHexadecimal(digits);
}

bool isBareAddress(std::string_view text) {
    return text.find('@') != std::string_view::npos &&
           text.find_first_of(" \t<>") == std::string_view::npos;
}

// As gpg reads a user ID: the address is inside its last <...>, or the user ID is an address.
std::optional<std::string_view> addressOf(std::string_view userID) {
    if (userID.ends_with('>')) {
        const std::size_t open = userID.rfind('<');
        if (open == std::string_view::npos) {
            return std::nullopt;
        }
        // The length leaves out both brackets: "A <b@c>" has 7 characters and open is 2, so 7 - 2
        // - 2 = 3 characters from position 3 give "b@c".
        return userID.substr(open + 1, userID.size() - open - 2);
    }
    return isBareAddress(userID) ? std::optional(userID) : std::nullopt;
}

// The brackets are optional. Text that is no address gives nullopt, which leaves selectedBy only
// the comparison with the whole user ID.
std::optional<std::string_view> givenAddress(std::string_view text) {
    if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
        text = text.substr(1, text.size() - 2);
    }
    return isBareAddress(text) ? std::optional(text) : std::nullopt;
}

bool selectedBy(std::string_view userID, std::string_view text) {
    const auto address = givenAddress(text);
    const auto carried = addressOf(userID);
    // Whole user IDs must be equal to the letter, addresses in any case. Both addresses must
    // exist, or a name without one would select every user ID without one.
    return userID == text || (address && carried &&
                              AsciiText::lowerCased(*carried) == AsciiText::lowerCased(*address));
}

bool selects(const Key& key, std::string_view text) {
    return std::ranges::any_of(key.userIDs,
                               [&](const std::string& userID) { return selectedBy(userID, text); });
}

bool selectsByOtherUserID(const Key& key, std::string_view text) {
    return std::ranges::any_of(key.otherUserIDs, [&](const OtherUserID& userID) {
        return selectedBy(userID.userID, text);
    });
}

std::string candidateLines(const std::vector<Key>& keys) {
    std::string lines;
    for (const Key& key : keys) {
        lines += "  " + ClientText::shown(key.fingerprint);
        // A key with no user ID to show still gets a line, with its fingerprint alone.
        if (const auto userID = ClientText::namingUserID(key)) {
            lines += "  " + ClientText::shown(*userID);
        }
        lines += "\n";
    }
    return lines;
}

Result<void> requireSelectable(const std::string& key) {
    if (key.empty()) {
        return selectionFailure(KeySelectionError::unselectable,
                                "KEY is empty; name a key by its fingerprint, long key ID or "
                                "e-mail address.",
                                {});
    }
    // Refused here because a short key ID would otherwise be searched for as a user ID;
    // "0x1234ABCD" counts as one too, having 8 digits after its prefix.
    if (isHexOfLength(key, shortKeyIDLength)) {
        return selectionFailure(KeySelectionError::unselectable,
                                "%1 is a short key ID, which more than one key can have; name the "
                                "key by its long key ID or fingerprint.",
                                {key});
    }
    return {};
}

// Visits the KEYs of a request in order, the signer's with secretOnly, until one fails.
template <class Request, class Visit> Result<void> eachKey(Request& request, Visit visit) {
    // Request may be const or not: the same walk lets requireSelectable read the KEYs and resolve
    // overwrite them in place through the references it hands to visit.
    if (request.fingerprint) {
        if (auto visited = visit(*request.fingerprint, false); !visited) {
            return visited;
        }
    }
    if (request.recipientFingerprints) {
        for (auto& recipient : *request.recipientFingerprints) {
            if (auto visited = visit(recipient, false); !visited) {
                return visited;
            }
        }
    }
    if (request.signerFingerprint) {
        return visit(*request.signerFingerprint, true);
    }
    return {};
}

// The keyring, listed once for all the KEYs of a request.
class KeyringView {
public:
    explicit KeyringView(const KeyListing& listKeys) : listKeys_(listKeys) {}

    // key is replaced only when exactly one key matches, and candidates is written only when
    // several do; otherwise both stay as they were.
    Result<void> select(std::string& key, bool secretOnly, std::string& candidates) {
        // Comes before the listing, so a request naming its keys only by fingerprint or long key
        // ID never asks for the keyring.
        if (namesKeyExactly(key)) {
            return {};
        }
        // Being optional, keys_ tells an empty keyring already listed from one not listed yet. A
        // failed listing is not stored.
        if (!keys_) {
            auto listed = listKeys_();
            if (!listed) {
                return fail(listed.error());
            }
            keys_ = std::move(*listed);
        }
        const std::vector<Key> found = matching(key, *keys_, secretOnly);
        if (found.empty()) {
            return selectionFailure(KeySelectionError::noMatch,
                                    secretOnly ? "No key with its secret key in the keyring "
                                                 "matches %1."
                                               : "No key in the keyring matches %1.",
                                    {key});
        }
        if (found.size() > 1) {
            candidates = candidateLines(found);
            return selectionFailure(KeySelectionError::severalMatches,
                                    "%1 matches more than one key; name the one you mean by its "
                                    "fingerprint:",
                                    {key});
        }
        key = found.front().fingerprint;
        return {};
    }

private:
    // A reference, so the callback must outlive this view.
    const KeyListing& listKeys_;
    std::optional<std::vector<Key>> keys_;
};

} // namespace

bool namesKeyExactly(std::string_view key) {
    return isHexOfLength(key, fingerprintLength) || isHexOfLength(key, longKeyIDLength);
}

// gpg finds a key by its revoked user IDs too; they count only when no usable user ID matches,
// so that a user ID its old owner revoked does not make the key of its new owner ambiguous.
std::vector<Key> matching(std::string_view text, const std::vector<Key>& keys, bool secretOnly) {
    std::vector<Key> found;
    for (const auto& selected : {selects, selectsByOtherUserID}) {
        std::ranges::copy_if(keys, std::back_inserter(found), [&](const Key& key) {
            // The secret key test is part of both passes, so for a signer a public key with a
            // matching usable user ID does not keep the second pass from running.
            return (key.hasSecretKey || !secretOnly) && selected(key, text);
        });
        if (!found.empty()) {
            break;
        }
    }
    return found;
}

Result<void> requireSelectable(const GPGConnectorRequest& request) {
    // The flag for the signer is ignored, since the form of a KEY is judged alike for all of them.
    return eachKey(request, [](const std::string& key, bool) { return requireSelectable(key); });
}

Result<void> resolve(GPGConnectorRequest& request, const KeyListing& listKeys,
                     std::string& candidates) {
    // Lives for this call only, so the next request sees a fresh listing.
    KeyringView keyring(listKeys);
    return eachKey(request, [&](std::string& key, bool secretOnly) {
        return keyring.select(key, secretOnly, candidates);
    });
}

} // namespace ondrik::KeySelection
