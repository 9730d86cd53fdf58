#pragma once
// The release manifest at the update server ("latest.json") and the version rule: only a
// strictly newer version is offered.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::updater {

// Notes past this many characters are cut (with "…"): the dialog shows them whole, in one box.
inline constexpr std::size_t kMaxNotesChars = 10000;

struct ReleaseManifest {
    std::string version;                  // without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;                      // of this platform's package
    std::string signature;                // the package's .minisig file, in Base64
};

// "linux-x86_64", "linux-aarch64": the platform key a manifest lists packages under.
[[nodiscard]] std::string platform_target();

// Either the per-platform form ({"version", "notes", "pub_date", "platforms": {target: {"url",
// "signature"}}}) or the single-package form with "url" and "signature" at the top.
[[nodiscard]] Result<ReleaseManifest> parse_manifest(std::string_view json, std::string_view target);

// The version that a release's package is signed for: the "version:" field of the signature's
// trusted comment (fields apart by tabs or blanks, as minisign writes its own), without a leading
// "v". Nothing when the comment has no such field or more than one: the server's word on the
// version binds nothing, only the signed one does.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

// The platform that a release's package is signed for: the "target:" field of the trusted
// comment, in the manifest's form ("linux-x86_64"). Nothing when the comment has none, as
// releases signed before the field have; an error when it is empty or given twice.
[[nodiscard]] Result<std::optional<std::string>> signed_target(std::string_view trusted_comment);

// Semantic-version precedence; nothing when either text is not a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tarnel::updater
