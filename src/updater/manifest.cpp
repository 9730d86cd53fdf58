/*
 * Reads the update server's manifest and the signed fields of a minisign trusted comment, and
 * orders version numbers. Version text goes through parse_version, so the manifest's version, the
 * signed version and both sides of a comparison obey the same grammar. Malformed input comes back
 * as an empty optional from the small helpers and as an error with a message from parse_manifest
 * and signed_target. Apart from the uname call the functions depend only on their arguments and
 * share no state.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <vector>

#include <sys/utsname.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace tarnel::updater {

namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // These are views into the text given to parse_version, so that text must outlive the Version.
    // The list is empty for a plain release.
    std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes but "01" does not, so a number has a single spelling. A value past 64 bits is
    // refused below, because from_chars reports it as out of range.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty parts are kept, so callers can reject them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(by);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    // Cutting at '+' has to come before the search for '-': in "1.2.3+a-b" the dash belongs to the
    // build metadata and must not start a pre-release.
    text = text.substr(0, text.find('+'));   // build metadata has no precedence
    const auto dash = text.find('-');
    const auto core = split(text.substr(0, dash), '.');
    if (core.size() != 3) return std::nullopt;
    Version v;
    const auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma, v.minor = *mi, v.patch = *pa;
    // "1.2.3-" has a dash with nothing behind it; split then returns one empty identifier and the
    // loop refuses the text.
    if (dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
                return std::nullopt;
    }
    return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Digit runs are compared by length first and then as text, so "9" ranks below "10"
        // without a conversion that a long run could overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;   // numeric identifiers rank below alphanumeric ones
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string> text_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Every value of the field `name` ("version:") in a trusted comment, whose fields are apart by
// tabs or blanks, as minisign writes its own.
std::vector<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    std::vector<std::string_view> values;
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        if (field.starts_with(name)) values.push_back(field.substr(name.size()));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return values;
}

}  // namespace

std::string platform_target() {
    utsname name{};
    std::string machine = ::uname(&name) == 0 ? name.machine : "x86_64";
    // Some systems report the same processor under the name "arm64", while manifests list it as
    // "aarch64".
    if (machine == "arm64") machine = "aarch64";
    return "linux-" + machine;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    const auto values = comment_field(trusted_comment, "version:");
    // Two version fields would leave open which one the signature vouches for, so the count must
    // be exactly one.
    if (values.size() != 1) return std::nullopt;
    std::string_view value = values.front();
    // The prefix goes because parse_manifest drops it as well, which lets the signed and the
    // offered version be compared as plain text.
    if (value.starts_with('v')) value.remove_prefix(1);
    if (!parse_version(value)) return std::nullopt;
    return std::string(value);
}

Result<std::optional<std::string>> signed_target(std::string_view trusted_comment) {
    const auto values = comment_field(trusted_comment, "target:");
    // A missing field is a success with no value, which callers must keep apart from the error
    // below for a field that is empty or repeated.
    if (values.empty()) return std::optional<std::string>{};
    if (values.size() > 1 || values.front().empty())
        return fail_runtime("Semnătura actualizării nu numește o singură platformă (target:)");
    return std::optional<std::string>{std::string(values.front())};
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(va->major, vb->major)) return c;
    if (int c = cmp(va->minor, vb->minor)) return c;
    if (int c = cmp(va->patch, vb->patch)) return c;
    // With equal numbers, the version without a pre-release is the higher one: for "1.0.0" against
    // "1.0.0-rc.1" this compares true with false and gives 1. Two plain releases give 0.
    if (va->pre.empty() || vb->pre.empty()) return cmp(va->pre.empty(), vb->pre.empty());
    for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
        if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
    // When the shared identifiers are equal, the longer list wins: "1.0.0-rc" against "1.0.0-rc.1"
    // compares 1 with 2 and gives -1.
    return cmp(va->pre.size(), vb->pre.size());
}

Result<ReleaseManifest> parse_manifest(std::string_view json, std::string_view target) {
    // With exceptions switched off, malformed JSON yields a discarded value, which the next line
    // turns into an error.
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return fail_runtime("Manifestul actualizării nu este JSON valid");
    ReleaseManifest m;
    auto version = text_field(root, "version");
    if (!version || !parse_version(*version)) return fail_runtime("Manifestul actualizării nu are o versiune validă");
    m.version = version->starts_with('v') ? version->substr(1) : *version;
    m.notes = text_field(root, "notes");
    if (m.notes) {
        std::string cut = util::first_chars(*m.notes, kMaxNotesChars);
        if (cut.size() < m.notes->size()) m.notes = cut + "…";
    }
    m.pub_date = text_field(root, "pub_date");
    const Json* package = &root;
    // Once "platforms" is present it decides alone: a target without an entry is an error, even if
    // the top level also has a url and signature.
    if (const auto platforms = root.find("platforms"); platforms != root.end()) {
        const auto entry = platforms->is_object() ? platforms->find(std::string(target)) : platforms->end();
        if (!platforms->is_object() || entry == platforms->end() || !entry->is_object())
            return fail_runtime("Manifestul actualizării nu are pachet pentru " + std::string(target));
        package = &*entry;
    }
    auto url = text_field(*package, "url");
    auto signature = text_field(*package, "signature");
    if (!url || !signature || url->empty() || signature->empty())
        return fail_runtime("Manifestul actualizării nu are adresa sau semnătura pachetului");
    m.url = std::move(*url);
    m.signature = std::move(*signature);
    return m;
}

}  // namespace tarnel::updater
