#pragma once

// X.509 certificates as the system handles them: DER bytes, accepted when
// OpenSSL parses them, summarised by their subject.

#include "Engine/Bytes.h"

#include <optional>
#include <string>

namespace tavro {

// isCertificateDER is true when `der` is one whole DER-encoded X.509
// certificate (no trailing bytes).
bool isCertificateDER(ByteView der);

// certificateSummary is the subject's common name, else the first entry of
// the subject, as UTF-8; nothing when `der` is not a certificate or its
// subject is empty.
std::optional<std::string> certificateSummary(ByteView der);

} // namespace tavro
