#pragma once

namespace ondrik {

// Every operation a request may name, in the order of the operation table.
enum class ConnectorOperation {
    status,
    listKeys,
    findKey,
    importPublicKey,
    exportPublicKey,
    encrypt,
    decrypt,
    sign,
    verify,
    prepareLifecycleMutation,
    applyRevocationCertificate,
    changeExpiration,
    addUserID,
    revokeUserID,
    changePassphrase,
    generateRevocationCertificate,
    revokeKey,
    rotateSubkey,
};

} // namespace ondrik
