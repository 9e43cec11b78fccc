/*
 * Copies a key change's fields between the two records unchanged, except the expiration date,
 * which is converted between seconds and a ConnectorDate.
 */
#include "client/KeyChangeParameters.h"

namespace ondrik::KeyChangeParameters {

GPGConnectorLifecycleParameters onTheWire(const KeyChange& change) {
    GPGConnectorLifecycleParameters parameters;
    parameters.revocationReason = change.revocationReason;
    parameters.explanation = change.explanation;
    if (change.expiresAt) {
        parameters.expiresAt = ConnectorDate::fromSeconds(*change.expiresAt);
    }
    parameters.subkeyKind = change.subkeyKind;
    parameters.lifetime = change.lifetime;
    parameters.name = change.name;
    parameters.email = change.email;
    parameters.userID = change.userID;
    return parameters;
}

void takeFrom(const GPGConnectorLifecycleParameters& parameters, KeyChange& change) {
    change.revocationReason = parameters.revocationReason;
    change.explanation = parameters.explanation;
    // Without a date in parameters, change keeps the expiration it came with, while the other
    // fields are overwritten whatever they hold; a caller that wants no old date left passes a
    // fresh KeyChange.
    if (parameters.expiresAt) {
        change.expiresAt = parameters.expiresAt->calendarSeconds();
    }
    change.subkeyKind = parameters.subkeyKind;
    change.lifetime = parameters.lifetime;
    change.name = parameters.name;
    change.email = parameters.email;
    change.userID = parameters.userID;
}

} // namespace ondrik::KeyChangeParameters
