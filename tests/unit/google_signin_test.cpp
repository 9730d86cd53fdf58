// Google sign-in against the fake Google server: the consent address a browser stand-in is
// given, the listener on the fixed port 8085 spoken to over real sockets, the code exchange
// and the instance it leaves behind in a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cloud/manager/build.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/signin/auth_code.hpp"
#include "cloud/signin/consent.hpp"
#include "cloud/signin/loopback_listener.hpp"
#include "commands/cloud.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/media_fixtures.hpp"
#include "fakes/other_user.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/test_app.hpp"
#include "util/log.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::ScopedEnv;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr const char* kClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";
// Tests match this with starts_with, so it is only the beginning of the expected message; kTimeout
// below is compared as a whole.
constexpr const char* kForeignCallback = "runtime error: Adresa lipită nu provine din conectarea pornită în Quorvel";
constexpr const char* kTimeout =
    "runtime error: Timpul de așteptare pentru autorizarea în browser a expirat sau conexiunea a fost anulată.";

// The query parameters of an address, decoded, in the order given.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
    // Repeated parameters stay as separate entries and an address with no question mark gives an
    // empty list. Only the values are decoded, a plus becoming a blank; keys stay as written.
    std::vector<std::pair<std::string, std::string>> out;
    const auto question = url.find('?');
    if (question == std::string::npos) return out;
    // A view into the caller's string, which it must not outlive; each pair is copied into strings
    // of its own before it goes into the result.
    std::string_view rest = std::string_view(url).substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string pair(rest.substr(0, amp));
        const auto eq = pair.find('=');
        out.emplace_back(pair.substr(0, eq), httplib::detail::decode_url(pair.substr(eq + 1), true));
        // The last pair has no ampersand behind it. The test for npos is needed because npos + 1
        // wraps to 0, so substr would hand back the same text and the loop would never end. With
        // "a=1&b=2", rest goes from the whole query to "b=2" and then to nothing.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return out;
}

// Gives the first match. An absent key and a key with an empty value both come back as the empty
// string.
std::string query_value(const std::string& url, const std::string& key) {
    for (const auto& [k, v] : query_pairs(url))
        if (k == key) return v;
    return {};
}

// Returns a connected socket that the caller must close, or -1 when nobody accepts on port 8085 of
// that family; on failure the socket is already closed here.
int connect_loopback(int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each recv to 30 seconds. A listener that never answers makes recv fail, which ends
    // the loop in read_to_end, so a test fails instead of hanging.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(8085);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8085);
        // INADDR_LOOPBACK is in host byte order and has to be swapped; in6addr_loopback in the
        // branch above is already in network order.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes over the socket and closes it. The end of the reply is known only by the peer closing its
// side (recv gives 0) or by an error or time-out (-1), so the listener has to close after
// answering.
std::string read_to_end(int fd) {
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// Sends the request in these pieces, a pause between them, and reads the whole answer.
std::string exchange(const std::vector<std::string>& pieces, int family = AF_INET) {
    const int fd = connect_loopback(family);
    // This text can match no expected status line, so a test that compares one fails with a
    // message that says why.
    if (fd < 0) return "no listener";
    // The pause lets the listener read one piece before the next arrives, so a request really
    // reaches it in parts. Send results are ignored, as the listener may answer and close early;
    // MSG_NOSIGNAL then keeps the write from killing the test with SIGPIPE.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    return read_to_end(fd);
}

// The target goes on the request line exactly as given, so it must already be escaped and start
// with a slash.
std::string get_request(const std::string& target, const std::string& method = "GET") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: localhost:8085\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
}

// A reply with no line break, such as the text exchange gives when nobody listens, comes back
// whole.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A listener of our own on the port, as another program would hold it.
int occupy_port(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Earlier exchanges leave the port in TIME_WAIT for a while.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPV6_V6ONLY leaves the IPv4 side of the port alone, so the busy-port test can take one
    // family at a time.
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(8085);
        a.sin6_addr = in6addr_loopback;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8085);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Needed to make the port count as taken: on Linux two sockets that both set SO_REUSEADDR can
    // bind the same address as long as neither of them listens.
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

class SignIn : public ::testing::Test {
protected:
    tarnel::testing::DriveFixture f;
    tarnel::testing::TestApp t;
    TempDir tools;
    ScopedEnv path_env{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    std::shared_ptr<cloud::CloudManager> manager;
    // Guards log_lines: the command started by start logs from its own thread while the test may
    // be reading.
    std::mutex log_mutex;
    std::vector<std::string> log_lines;

    void SetUp() override {
        browser();
        // The addresses and the default client must be in the settings before build hands them to
        // the manager; a test that changes a setting afterwards builds again.
        t.settings.oauth_auth_url = f.google.consent_url();
        t.settings.oauth_token_url = f.google.token_url();
        t.settings.drive_api_base = f.google.base_url();
        t.settings.default_client_id = kClientId;
        t.settings.default_client_secret = kClientSecret;
        build(platform::system_clock(), platform::real_sleeper());
        log::set_webview_sink([this](log::Level, const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        });
    }
    // The sink holds a pointer to this fixture. A line logged after the fixture is gone would
    // otherwise be written into a destroyed vector.
    void TearDown() override { log::set_webview_sink({}); }

    // Puts one manager into both the fixture and the app, so that what a test reads from manager
    // is what the commands work on. The database and key store are passed on again, so instances
    // outlast a rebuild. With f.clock and f.sleeper the wait is counted in recorded sleeps; with
    // the system ones it takes real time.
    void build(std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Sleeper> sleeper) {
        manager = cloud::build_cloud_manager(t.settings, f.database, nullptr, {f.keys, clock, sleeper});
        t.app.state.cloud_manager = manager;
    }

    // The stand-in records how many arguments it got and each of them, one a line; when its
    // argument is a file it keeps a copy, and the modes of the file and of its folder.
    void browser() {
        const fs::path record = tools.path() / "xdg-open.args";
        // The copy is needed because the sign-in removes its page when it ends, which may be
        // before the test gets to read it.
        const fs::path copy = tools.path() / "page.copy";
        // The order matters: the arguments go to a temporary name, then the page and the modes are
        // copied, and only then does mv give the record its final name. As browser_args waits for
        // that name, everything else is complete by the time it appears. A failing step breaks the
        // chain and leaves no record.
        tarnel::testing::write_tool(tools.path(), "xdg-open",
                                    "printf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                                        ".tmp' && { [ ! -f \"$1\" ] || { cp \"$1\" '" + copy.string() +
                                        "' && stat -c '%a' \"$1\" \"$(dirname \"$1\")\" > '" + copy.string() +
                                        ".modes'; }; } && mv '" + record.string() + ".tmp' '" + record.string() + "'");
    }
    [[nodiscard]] bool browser_ran() const { return fs::exists(tools.path() / "xdg-open.args"); }
    // The arguments the stand-in was started with, once it has run.
    std::vector<std::string> browser_args() {
        const fs::path record = tools.path() / "xdg-open.args";
        // Polls for up to 20 seconds, 400 times 50 ms, as the browser is started by another thread
        // and runs as another process.
        for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
        std::vector<std::string> lines;
        std::istringstream in(tarnel::testing::read_text(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Without this, a second sign-in in the same test would be given the arguments of the
        // first.
        fs::remove(record);
        return lines;
    }
    // The consent address, as the browser reads it from the page it was given: the command line
    // holds only that page's path, and the page is the user's alone.
    fs::path consent_page;
    std::string consent_address() {
        auto args = browser_args();
        EXPECT_EQ(args.size(), 2u);
        // The ASSERT macros need a function that returns void, so here the check is an EXPECT
        // followed by a return. The two lines expected are the argument count and the argument
        // itself.
        if (args.size() != 2) return {};
        EXPECT_EQ(args[0], "1") << "one argument";
        consent_page = args[1];
        // Other local users can list the arguments of a running process, so nothing of the consent
        // address may show in the page's path.
        for (const char* secret : {"state", "code_challenge", "oauth2", "client_id"})
            EXPECT_EQ(args[1].find(secret), std::string::npos) << "on the command line: " << args[1];
        EXPECT_TRUE(consent_page.is_absolute()) << args[1];
        EXPECT_EQ(consent_page.extension(), ".html");
        const fs::path copy = tools.path() / "page.copy";
        // stat was given the file first and its folder second, one mode a line: the page may be
        // read and written by its owner only, and the folder entered by its owner only.
        EXPECT_EQ(tarnel::testing::read_text(copy.string() + ".modes"), "600\n700\n");
        const std::string page = tarnel::testing::read_text(copy);
        fs::remove(copy);
        const auto href = page.find("<a href=\"");
        EXPECT_NE(href, std::string::npos) << page;
        if (href == std::string::npos) return {};
        // 9 is the length of the opening text just searched for, up to and including the quote, so
        // start is the first character of the address.
        const auto start = href + 9;
        std::string address = page.substr(start, page.find('"', start) - start);
        EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"), std::string::npos);
        // Has to come after the check above: there the address must still be in the escaped form
        // that both tags of the page share. From here on it is the plain address, fit for
        // query_pairs and for a request.
        for (std::size_t at; (at = address.find("&amp;")) != std::string::npos;) address.replace(at, 5, "&");
        return address;
    }
    // What the fake consent page answers: the callback address it sends the browser to.
    std::string consent_redirect(const std::string& address) {
        // The client does not follow redirects unless told to, so the 302 itself is seen and its
        // Location can be handed to the test. The address must begin with the fake server's base
        // address, since only the part behind it is requested.
        httplib::Client client(f.google.base_url());
        auto reply = client.Get(address.substr(f.google.base_url().size()).c_str());
        EXPECT_TRUE(reply && reply->status == 302) << (reply ? reply->body : "no answer");
        return reply ? reply->get_header_value("Location") : "";
    }
    // Cuts off scheme, host and port by length alone, 21 characters, leaving the path and query
    // for the request line. A shorter string, such as the empty one consent_redirect gives when
    // there was no answer, makes substr throw.
    static std::string target_of(const std::string& location) {
        return location.substr(std::string("http://localhost:8085").size());
    }

    app::CommandOutcome call(app::CommandBody body, std::string_view name, const Json& args) {
        static const std::string window = "main";
        return body(t.app, app::CommandContext{name, args, window});
    }
    std::future<app::CommandOutcome> start(const Json& args = Json::object()) {
        // The command blocks while it waits for the callback, so it needs a thread of its own. The
        // arguments are captured by copy because the caller's temporary is gone before the thread
        // is done. The future's destructor waits for the command, so a test that stops at a failed
        // ASSERT still ends only after its sign-in has.
        return std::async(std::launch::async, [this, args] {
            return call(commands::cmd_start_google_oauth_flow, "start_google_oauth_flow", args);
        });
    }
    app::CommandOutcome complete(const Json& args) {
        return call(commands::cmd_complete_google_oauth_flow, "complete_google_oauth_flow", args);
    }
    std::size_t instance_rows() {
        return tarnel::testing::sql_rows(*f.database, "SELECT id FROM cloud_instances").size();
    }
    // Credentials are kept as JSON text in the key store, under a name made from the instance's
    // id, so they are read from there and not from the command's answer.
    Json stored_record(const Json& instance) {
        auto secret = f.keys->secret("cloud_creds:" + instance["id"].get<std::string>());
        EXPECT_TRUE(secret);
        return secret ? Json::parse(*secret) : Json();
    }
    std::string logs() {
        // The lines are joined into a copy under the lock, so the caller can search it without
        // holding anything.
        std::lock_guard lock(log_mutex);
        std::string all;
        for (const auto& line : log_lines) all += line;
        return all;
    }
};

}  // namespace

TEST(ExtractAuthCode, FindsTheCodePastedAloneOrInACallbackAddress) {
    // Two forms are accepted. Text that starts with "4/" once trimmed is the code itself;
    // otherwise the code is what follows "code=", up to the next ampersand or, with none, up to
    // the first blank or line break. An empty value counts as no code.
    const struct {
        const char* text;
        std::optional<std::string> code;
    } cases[] = {
        {"4/0AbCd-_x", "4/0AbCd-_x"},
        {" \t4/0AbCd\r\n", "4/0AbCd"},
        {"\u00a04/0AbCd\u2003", "4/0AbCd"},   // Unicode white space is trimmed too
        {"http://localhost:8085/oauth/callback?code=4/abc&scope=x", "4/abc"},
        {"code=abc def&x=1", "abc def"},   // a later "&" wins over an earlier blank
        {"code=abc def", "abc"},
        {"code=abc\rdef", "abc"},
        {"code=abc\ndef", "abc"},
        {"code=&state=x", std::nullopt},
        {"code=first&code=second", "first"},
        {"state=s&code=4%2F0Ab&scope=x", "4%2F0Ab"},   // escapes stay as written
        {"0Abc", std::nullopt},
        {"x 4/abc", std::nullopt},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::signin::extract_auth_code(c.text), c.code) << c.text;
}

TEST(CallbackQuery, DecodesCodeStateAndErrorAndRefusesRepeatsOrBrokenEscapes) {
    // An escaped plus stays a plus, so the state becomes "s+1", while a bare plus is a blank, so
    // the code becomes "4/0A b". Unlike extract_auth_code, this parser decodes what it returns.
    auto full = cloud::signin::parse_callback_query("state=s%2B1&code=4%2F0A+b&scope=a%20b&authuser=0");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->code, "4/0A b");
    EXPECT_EQ(full->state, "s+1");
    EXPECT_EQ(full->error, std::nullopt);

    auto denied = cloud::signin::parse_callback_query("error=access_denied&state=s");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->error, "access_denied");
    EXPECT_EQ(denied->code, std::nullopt);

    // A repeated parameter is refused even when both values are equal, so there is never a choice
    // between two. An escape is broken when its digits are not hexadecimal or when it is cut
    // short.
    for (const char* refused : {"code=a&code=b", "state=a&state=a", "state=%zz", "code=%4", "error=x&error=y"})
        EXPECT_FALSE(cloud::signin::parse_callback_query(refused)) << refused;
    EXPECT_TRUE(cloud::signin::parse_callback_query("scope=%zz&code=a&&x")) << "other parameters do not matter";
}

TEST(Consent, TheChallengeIsTheS256OfTheVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(cloud::signin::pkce_challenge("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = cloud::signin::new_consent_secrets();
    auto b = cloud::signin::new_consent_secrets();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->state, b->state);
    EXPECT_NE(a->code_verifier, b->code_verifier);
    for (const auto& text : {a->state, a->code_verifier}) {
        // 32 bytes in base64url without padding come to 43 characters, 256 bits at 6 a character,
        // rounded up. It is also the shortest verifier RFC 7636 allows.
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

TEST(Consent, TheAddressKeepsItsKeyOrderAndEscapesEveryReservedByte) {
    // The state is made of characters that must pass unescaped, the client id of ones that must
    // not: a blank becomes %20 and not a plus, and é is escaped as its two UTF-8 bytes. The
    // verifier is the one from the RFC example, so its challenge is known, and only that challenge
    // may appear in the address.
    const cloud::signin::ConsentSecrets secrets{"st~_-.9", "dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi"};
    EXPECT_EQ(cloud::signin::build_consent_url("https://accounts.google.com/o/oauth2/v2/auth", "a b+c&é/x", secrets),
              "https://accounts.google.com/o/oauth2/v2/auth"
              "?scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive"
              "&response_type=code"
              "&client_id=a%20b%2Bc%26%C3%A9%2Fx"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8085%2Foauth%2Fcallback"
              "&access_type=offline"
              "&prompt=consent"
              "&state=st~_-.9"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256");
}

TEST_F(SignIn, TheBrowserCallbackCreatesAnInstanceWithTheExchangedTokens) {
    // A lifetime other than the 3600 seconds used when the reply names none, so that the expiry
    // checked below can only come from this reply.
    f.google.set_consent({.grant = {.expires_in = 1800, .refresh_token = "1//refresh"}});
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // A null clientId has to fall back to the default client, and the blanks around the account
    // name are there to show that the name is stored as typed.
    auto outcome = start({{"accountName", "  Studio Ana "}, {"clientId", nullptr}});

    const std::string address = consent_address();
    ASSERT_TRUE(address.starts_with(f.google.consent_url() + "?scope="));
    std::vector<std::string> keys;
    for (const auto& [key, value] : query_pairs(address)) keys.push_back(key);
    // The keys are compared as a list, so a changed order fails as well as a missing or extra
    // parameter.
    EXPECT_EQ(keys, (std::vector<std::string>{"scope", "response_type", "client_id", "redirect_uri", "access_type",
                                              "prompt", "state", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(query_value(address, "client_id"), kClientId);
    EXPECT_EQ(query_value(address, "redirect_uri"), "http://localhost:8085/oauth/callback");
    EXPECT_EQ(query_value(address, "state").size(), 43u);

    const std::string location = consent_redirect(address);
    ASSERT_TRUE(location.starts_with("http://localhost:8085/oauth/callback?state="));
    const std::string reply = exchange({get_request(target_of(location))});
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    // The length is counted in bytes. The Romanian letters in the page take two bytes each, so a
    // count of characters would come out too small.
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("Autentificare Google Reușită!"), std::string::npos);
    EXPECT_NE(body.find("Cont conectat: <strong>ana.pop@example.com</strong>"), std::string::npos) << body;

    // get returns once the command has finished, so the page's removal, the row, the stored record
    // and the log can be checked without a race from here on.
    auto answer = outcome.get();
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_FALSE(fs::exists(consent_page)) << "the forwarding page is removed when the sign-in ends";
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ((*answer)["name"], "  Studio Ana ");
    EXPECT_EQ((*answer)["providerType"], "gdrive");
    EXPECT_TRUE((*answer)["rootFolderId"].is_null());
    const std::string id = (*answer)["id"];
    EXPECT_EQ((*answer)["keychainRef"], "keychain://tarnel/gdrive/" + id);
    EXPECT_EQ(instance_rows(), 1u);

    const Json record = stored_record(*answer);
    EXPECT_EQ(record["client_id"], kClientId);
    EXPECT_EQ(record["client_secret"], kClientSecret);
    EXPECT_EQ(record["auth_code"], "4/0Afake-consent-1") << "the escaped code is exchanged decoded";
    EXPECT_EQ(record["access_token"], "ya29.fake-1");
    EXPECT_EQ(record["refresh_token"], "1//refresh");
    // This test runs on the system clock and the exchange falls somewhere between the two
    // readings, so the expiry can only be held to a range.
    EXPECT_GE(record["expires_at"].get<std::int64_t>(), before + 1800);
    EXPECT_LE(record["expires_at"].get<std::int64_t>(), after + 1800);

    auto exchanges = f.google.requests_to("/token");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& form = exchanges[0].params;
    EXPECT_EQ(form.find("grant_type")->second, "authorization_code");
    const std::string verifier = form.find("code_verifier")->second;
    // Ties the two halves together: the verifier sent with the code must hash to the challenge
    // that was in the browser's address.
    EXPECT_EQ(cloud::signin::pkce_challenge(verifier), query_value(address, "code_challenge"));

    const std::string log_text = logs();
    // The code is looked for both decoded and as it stands in the callback address, since a logged
    // request line would hold only the escaped form.
    for (const std::string& secret : {query_value(address, "state"), verifier, std::string("4/0Afake-consent-1"),
                                      std::string("4%2F0Afake"), std::string(kClientSecret),
                                      std::string("ya29.fake-1"), std::string("1//refresh")})
        EXPECT_EQ(log_text.find(secret), std::string::npos) << "logged: " << secret;
    EXPECT_FALSE(manager->sign_in.latest) << "a spent sign-in is forgotten";
    EXPECT_NE(log_text.find("Cont Google Drive conectat: ana.pop@example.com (instanța " + id + ")"),
              std::string::npos)
        << log_text;
    const auto abouts = f.google.requests_to("/drive/v3/about");
    ASSERT_EQ(abouts.size(), 1u);
    EXPECT_EQ(abouts[0].authorization, "Bearer ya29.fake-1") << "asked with the new account's token";
}

TEST_F(SignIn, TheSuccessPageShowsTheAccountsEmailAsTextNotMarkup) {
    // Holds all five characters that matter in HTML text or attributes: both angle brackets, the
    // ampersand and both kinds of quote. The length check below then also shows that
    // Content-Length counts the escaped page and not the raw address.
    f.google.set_account_email("ana<img src=x onerror=alert(1)>&\"o'neil\"@example.com");
    auto outcome = start();
    const std::string reply = exchange({get_request(target_of(consent_redirect(consent_address())))});
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("ana&lt;img src=x onerror=alert(1)&gt;&amp;&quot;o&#39;neil&quot;@example.com"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<img"), std::string::npos) << body;
    ASSERT_TRUE(outcome.get());
}

TEST_F(SignIn, IdleConnectionsDoNotKeepTheRealCallbackOut) {
    auto outcome = start();
    const std::string target = target_of(consent_redirect(consent_address()));
    std::vector<int> idle;
    // Ten connections for each family, taking turns, so both the IPv4 and the IPv6 side are
    // occupied.
    for (int i = 0; i < 20; ++i) idle.push_back(connect_loopback(i % 2 ? AF_INET6 : AF_INET));
    for (int fd : idle) ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(300ms);   // all of them taken in before the browser comes
    const std::string reply = exchange({get_request(target)});
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    auto answer = outcome.get();
    ASSERT_TRUE(answer) << answer.error().dump();
    // Closed only after the sign-in has ended, so that all of them were still open while the
    // callback was served.
    for (int fd : idle) ::close(fd);
}

namespace {

// Another user's clients on the listener, each run as him in a child process until the test ends.

// A stray request, its error page read to the end, then a byte every 100 ms for as long as he likes.
void trickle_after_a_stray_request(const std::function<void()>& ready) {
    const int fd = connect_loopback();
    const std::string request = get_request("/favicon.ico");
    // Returning without calling ready keeps the test from going on as if the client were in place,
    // since it asserts that it reads that word.
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return;
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    // ready is called after the first extra byte, so the trickle has begun by the time the browser
    // comes. MSG_NOSIGNAL lets the loop run on even when the listener has closed the connection;
    // otherwise SIGPIPE would end the process.
    for (bool first = true;; first = false) {
        (void)::send(fd, "x", 1, MSG_NOSIGNAL);
        if (first) ready();
        ::poll(nullptr, 0, 100);
    }
}

// Many connections at once, each sending `each` and then nothing; in place once every one is
// connected and the listener has had to turn some of them out for want of room.
void hold_places(const std::string& each, const std::function<void()>& ready) {
    constexpr int kHolders = 40;
    std::vector<pollfd> holders;
    for (int i = 0; i < kHolders; ++i) {
        // Non-blocking, so all 40 connects can be under way at once; poll reports each one as
        // writable when it is through. Odd numbers use IPv6 and even ones IPv4.
        const int fd = ::socket(i % 2 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in v4{.sin_family = AF_INET, .sin_port = htons(8085), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        sockaddr_in6 v6{.sin6_family = AF_INET6, .sin6_port = htons(8085), .sin6_addr = in6addr_loopback};
        if (i % 2) (void)::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        else (void)::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        holders.push_back({fd, POLLOUT, 0});
    }
    int connected = 0, turned_out = 0;
    // Goes on until every socket has connected and at least one has been answered or closed by the
    // listener. The second condition is the proof that the listener ran out of places; without it
    // the test could pass with room to spare.
    while (connected < kHolders || turned_out == 0) {
        if (::poll(holders.data(), holders.size(), -1) < 0) return;
        for (auto& h : holders) {
            if (h.revents & POLLOUT) {
                ++connected;
                (void)::send(h.fd, each.data(), each.size(), MSG_NOSIGNAL);
                // After its bytes are sent, the only news a holder waits for is an answer or a
                // close. Left on POLLOUT, the socket would be ready all the time and be counted as
                // connected again and again.
                h.events = POLLIN;
            } else if (h.revents & (POLLIN | POLLHUP | POLLERR)) {
                ++turned_out;
                // poll skips negative descriptors. Minus one more makes the result negative even
                // for 0; 7, for example, becomes -8.
                h.fd = -h.fd - 1;   // no longer polled, kept open
            }
        }
    }
    ready();
    // Returning would let the process end and its sockets close, which would free the places
    // again.
    for (;;) ::pause();
}

}  // namespace

// Another local user tries to freeze the sign-in: a client that trickles a byte every 100 ms, or
// more connections than the listener has places, each with a request begun or nothing at all.
// The browser's real callback is answered all the same.
TEST_F(SignIn, AnotherUsersTricklingOrSlotHoldingClientsDoNotKeepTheRealCallbackOut) {
    const struct {
        const char* name;
        std::function<void(const std::function<void()>&)> attack;
    } attacks[] = {
        {"a trickling client", trickle_after_a_stray_request},
        {"connections with a request begun",
         [](const auto& ready) { hold_places("GET /oauth/callback?state=", ready); }},
        {"connections holding a request line",
         [](const auto& ready) { hold_places("GET /oauth/callback HTTP/1.1\r\nHost: localhost:8085\r\n", ready); }},
        {"idle connections", [](const auto& ready) { hold_places("", ready); }},
    };
    for (const auto& a : attacks) {
        auto outcome = start();
        // Reading the address first makes sure the listener is up, since the browser is started
        // only once the port is held. The other user's clients therefore find something to connect
        // to.
        const std::string target = target_of(consent_redirect(consent_address()));
        tarnel::testing::OtherUserProcess attacker(
            [&](int report) { a.attack([report] { tarnel::testing::tell(report, "ready"); }); });
        // The callback may only be sent when the other clients are in place; sent earlier, it
        // could be served before there was anything in its way.
        ASSERT_EQ(attacker.next_line(), "ready") << a.name;
        const std::string reply = exchange({get_request(target)});
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << a.name;
        auto answer = outcome.get();
        // The other user's process lives until the end of this round, so the next sign-in starts
        // without the clients of the last one.
        ASSERT_TRUE(answer) << a.name << ": " << answer.error().dump();
    }
}

TEST_F(SignIn, StrayRequestsAreRefusedWhileTheWaitGoesOnForTheRealCallback) {
    auto outcome = start();
    const std::string address = consent_address();
    const std::string state = query_value(address, "state");
    const std::string target = target_of(consent_redirect(address));
    // The genuine state and code, used below on a path one letter too long: the 404 shows that the
    // path is compared whole and not by its beginning.
    const std::string query = target.substr(target.find('?'));

    const struct {
        std::string request;
        std::string status;
    } strays[] = {
        {get_request("/favicon.ico"), "HTTP/1.1 404 Not Found"},
        {get_request("/oauth/callbackx" + query), "HTTP/1.1 404 Not Found"},
        {get_request("/oauth/callback?state=forged&code=4%2Fattacker"), "HTTP/1.1 400 Bad Request"},
        {get_request("/oauth/callback?code=4%2Fattacker"), "HTTP/1.1 400 Bad Request"},
        {get_request("/oauth/callback?state=" + state + "&state=" + state + "&code=4%2Fattacker"),
         "HTTP/1.1 400 Bad Request"},
        {get_request("/oauth/callback?state=" + state), "HTTP/1.1 400 Bad Request"},
        {get_request(target, "POST"), "HTTP/1.1 400 Bad Request"},
        {"\x16\x03\x01\x02\x05\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"},   // a TLS greeting
    };
    for (const auto& stray : strays) {
        // These go over IPv6 while most other exchanges use IPv4, so both sides of the listener
        // are tested.
        const std::string reply = exchange({stray.request}, AF_INET6);
        EXPECT_EQ(status_line(reply), stray.status) << stray.request;
        EXPECT_EQ(reply.find("Reușită"), std::string::npos) << stray.request;
        // A zero wait only asks for the state. As start always uses a thread, timeout means the
        // command is still running, so the refused request did not end the sign-in.
        EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "still waiting after " << stray.request;
    }
    ::close(connect_loopback());   // a preconnect that never sends anything

    // Headers past the 8 KiB cap are not waited for: the request line decides.
    const std::string endless = "GET /favicon.ico HTTP/1.1\r\nCookie: " + std::string(9000, 'c');
    EXPECT_EQ(status_line(exchange({endless})), "HTTP/1.1 404 Not Found");

    // The real callback, split across two writes, with more headers than are read.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:8085\r\nCookie: " +
                                std::string(9000, 'k') + "\r\n\r\n";
    // The cut after 30 bytes falls inside the state value, four characters in, so neither half can
    // be taken for a complete request line.
    const std::string reply = exchange({request.substr(0, 30), request.substr(30)});
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    auto answer = outcome.get();
    ASSERT_TRUE(answer) << answer.error().dump();
    auto exchanges = f.google.requests_to("/token");
    ASSERT_EQ(exchanges.size(), 1u) << "no forged code reached the token endpoint";
    EXPECT_EQ(exchanges[0].params.find("code")->second, "4/0Afake-consent-1");
}

TEST_F(SignIn, GooglesRefusalEndsTheWaitAtOnce) {
    f.google.set_consent({.deny = true});
    auto outcome = start();
    const std::string reply = exchange({get_request(target_of(consent_redirect(consent_address())))});
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(reply.find("Autentificare Google anulată"), std::string::npos);
    auto answer = outcome.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "runtime error: Autorizarea Google Drive a fost refuzată în browser. Contul nu a fost conectat.");
    // A refusal carries no code, so there is nothing to exchange and no instance may be left.
    EXPECT_TRUE(f.google.requests_to("/token").empty());
    EXPECT_EQ(instance_rows(), 0u);
}

TEST_F(SignIn, ABusyPortFailsAtOnceAndOpensNoBrowser) {
    build(f.clock, f.sleeper);   // a wait, were there one, would end at once
    // The sign-in needs both families, so a port taken on either one has to be enough to stop it.
    for (int family : {AF_INET, AF_INET6}) {
        const int held = occupy_port(family);
        // The port is given back before the checks, so that a failed ASSERT does not leave the
        // test with the socket open.
        auto answer = start().get();
        ::close(held);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  "runtime error: Portul 8085 este deja ocupat sau inaccesibil: Address already in use (os error 98)")
            << family;
        EXPECT_FALSE(browser_ran());
    }
    EXPECT_TRUE(f.sleeper->sleeps().empty()) << "nothing waited";
}

TEST_F(SignIn, WithoutAClientIdNothingStarts) {
    t.settings.default_client_id.clear();
    build(platform::system_clock(), platform::real_sleeper());
    const std::string message =
        "runtime error: Conectarea Google nu este configurată: lipsește identificatorul clientului OAuth "
        "(DEFAULT_GOOGLE_CLIENT_ID).";
    // A client id of nothing but white space counts as none, and with the default cleared there is
    // none to fall back on. The pasted code below must fail the same way, before a request goes
    // out.
    auto started = start({{"clientId", "  \t"}}).get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), message);
    EXPECT_FALSE(browser_ran());
    auto completed = complete({{"codeOrUrl", "4/0Abare"}});
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), message);
    EXPECT_TRUE(f.google.requests().empty());

    // A client named by the caller is used trimmed, for the address and the exchange alike.
    auto outcome = start({{"clientId", "  other-client.apps.example \n"}});
    const std::string address = consent_address();
    EXPECT_EQ(query_value(address, "client_id"), "other-client.apps.example");
    (void)exchange({get_request(target_of(consent_redirect(address)))});
    auto answer = outcome.get();
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["name"], "Google Drive (Cont Conectat)");
    EXPECT_EQ(stored_record(*answer)["client_id"], "other-client.apps.example");
}

TEST_F(SignIn, TheWaitEndsAfter120SecondsOnTheInjectedClock) {
    build(f.clock, f.sleeper);
    auto answer = start().get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kTimeout);
    std::chrono::milliseconds waited{0};
    for (auto step : f.sleeper->sleeps()) waited += step;
    // Adds up the steps asked of the sleeper, so the limit is checked exactly and without two
    // minutes of real waiting.
    EXPECT_EQ(waited, 120s);
    EXPECT_TRUE(cloud::signin::LoopbackListener::open()) << "the port is free again";
}

TEST_F(SignIn, ACallbackAfter119AndAHalfSecondsIsStillServed) {
    build(f.clock, f.sleeper);
    int late = -1;
    f.sleeper->on_sleep = [&](std::size_t sleeps) {
        // The wait sleeps in steps of 100 ms, so 120 seconds are 1200 steps and this is five steps
        // before the end.
        if (sleeps != 1195) return;   // 119.5 s
        std::optional<cloud::PendingSignIn> pending;
        {
            // This runs inside one of the wait's own sleeps, so the wait must not hold the mutex
            // while it sleeps. The pending sign-in is copied out so that the lock is held only
            // briefly.
            std::lock_guard lock(manager->sign_in.mutex);
            pending = manager->sign_in.latest;
        }
        ASSERT_TRUE(pending);
        // No browser visits the consent page here, so the code is registered by hand, bound to the
        // challenge of the verifier this sign-in will send.
        f.google.add_authorization_code(
            "4/0Alate", {.code_challenge = cloud::signin::pkce_challenge(pending->code_verifier)});
        // Only sent here and not read: the wait cannot answer until this callback returns, so
        // reading now would block both. The socket is kept in late and its reply read after the
        // command has ended.
        late = connect_loopback();
        const std::string request = get_request("/oauth/callback?code=4%2F0Alate&state=" + pending->state);
        (void)::send(late, request.data(), request.size(), MSG_NOSIGNAL);
    };
    auto answer = start().get();
    ASSERT_TRUE(answer) << answer.error().dump();
    ASSERT_GE(late, 0);
    EXPECT_EQ(status_line(read_to_end(late)), "HTTP/1.1 200 OK");
    EXPECT_EQ(stored_record(*answer)["auth_code"], "4/0Alate");
}

TEST_F(SignIn, AFailureAfterTheCallbackIsShownAsAFailureAndLeavesNoInstance) {
    // A token_status of 0 scripts no answer, so the exchange goes through and the failure comes
    // later, when the credentials are saved.
    const struct {
        const char* name;
        bool keyring_refuses;
        int token_status;
        std::string token_body;
        std::string error_prefix;
    } cases[] = {
        {"keyring refuses", true, 0, "", "runtime error: Credențialele nu pot fi salvate în Secret Service: "},
        {"exchange refused", false, 400, R"({"error":"invalid_grant"})",
         R"(runtime error: Google OAuth a respins schimbul de token: {"error":"invalid_grant"})"},
        // The body tells the status; the exchange keeps its own words for it.
        {"token endpoint unavailable", false, 503, R"({"error":"backend_error"})",
         R"(runtime error: Google OAuth a respins schimbul de token: {"error":"backend_error"})"},
    };
    for (const auto& c : cases) {
        f.keys->reachable = !c.keyring_refuses;
        if (c.token_status != 0) f.google.script("/token", {{c.token_status, c.token_body}});
        auto outcome = start();
        const std::string reply = exchange({get_request(target_of(consent_redirect(consent_address())))});
        // The browser is answered only after the exchange and the saving have been tried, which is
        // why even a refusing key store shows up as a 500 and not as a success page.
        EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error") << c.name;
        EXPECT_EQ(reply.find("Reușită"), std::string::npos) << c.name;
        EXPECT_NE(reply.find("Conectarea contului Google a eșuat"), std::string::npos) << c.name;
        auto answer = outcome.get();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().get<std::string>().starts_with(c.error_prefix)) << answer.error().dump();
        EXPECT_EQ(instance_rows(), 0u) << c.name;
        // The key store must be empty too: a failure may not leave credentials behind without an
        // instance.
        EXPECT_TRUE(f.keys->items().empty()) << c.name;
    }
}

TEST_F(SignIn, APastedCodeIsExchangedWithTheDefaultsForMissingReplyFields) {
    // On the injected clock the expiry can be compared exactly, where the browser test needs a
    // range.
    build(f.clock, f.sleeper);
    const struct {
        tarnel::testing::TokenGrant grant;
        std::int64_t lifetime;
        Json refresh_token;
    } cases[] = {
        {{.expires_in = 1800, .refresh_token = "1//r"}, 1800, "1//r"},
        {{.expires_in = std::nullopt, .refresh_token = std::nullopt}, 3600, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string code = "4/0Abare-" + std::to_string(++n);
        f.google.add_authorization_code(code, c.grant);
        // The code comes with blanks around it, and the account name is nothing but white space,
        // one of it a no-break space, so the default name has to be used.
        auto answer = complete({{"codeOrUrl", "  " + code + "\n"}, {"accountName", " \u00a0"}});
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ((*answer)["name"], "Google Drive (Cont Conectat)");
        const Json record = stored_record(*answer);
        EXPECT_EQ(record["auth_code"], code);
        EXPECT_EQ(record["expires_at"], f.now_seconds() + c.lifetime);
        EXPECT_EQ(record["refresh_token"], c.refresh_token);
        EXPECT_EQ(f.google.requests_to("/token").back().params.count("code_verifier"), 0u) << "a bare code has none";
    }

    auto unknown = complete({{"codeOrUrl", "4/0Aunknown"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), R"(runtime error: Google OAuth a respins schimbul de token: )"
                               R"({"error":"invalid_grant","error_description":"Bad Request"})");
    auto nothing = complete({{"codeOrUrl", "kein Code hier"}});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "runtime error: Nu s-a putut extrage codul de autorizare din textul furnizat");
    // One for each case above; the two failed attempts added none.
    EXPECT_EQ(instance_rows(), 2u);
}

TEST_F(SignIn, APastedCallbackMustBelongToTheSignInInProgress) {
    build(f.clock, f.sleeper);
    // The browser cannot reach the listener; while the wait goes on, the user pastes the address
    // the browser was sent to.
    std::optional<app::CommandOutcome> answer;
    std::string location;
    f.sleeper->on_sleep = [&](std::size_t sleeps) {
        // Only the first step of the wait does anything; the later ones run through to the time
        // limit.
        if (sleeps != 1) return;
        location = consent_redirect(consent_address());
        const std::string state = query_value(location, "state");
        std::string forged = location;
        // The state is looked up in its escaped form, as that is how it stands in the address. The
        // code stays genuine, so only the state can be the reason for the refusal.
        forged.replace(forged.find(httplib::detail::encode_query_param(state)),
                       httplib::detail::encode_query_param(state).size(), "forged");
        std::string stateless = location;
        // The state is the first parameter, so the first ampersand is the one right behind it.
        // Counting one more removes that too, and the query then begins with the code.
        stateless.erase(stateless.find("state="), stateless.find('&') - stateless.find("state=") + 1);
        for (const auto& pasted : {forged, stateless}) {
            auto refused = complete({{"codeOrUrl", pasted}});
            ASSERT_FALSE(refused) << pasted;
            EXPECT_TRUE(refused.error().get<std::string>().starts_with(kForeignCallback)) << refused.error().dump();
        }
        EXPECT_TRUE(f.google.requests_to("/token").empty());
        answer = complete({{"codeOrUrl", " " + location + " "}, {"accountName", "Arhivă"}});
    };
    // The pasted address makes the instance, but the command that waits for the browser is not
    // ended by it and still reports its time-out.
    auto timed_out = start().get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kTimeout);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().dump();
    EXPECT_EQ((**answer)["name"], "Arhivă");
    EXPECT_EQ(stored_record(**answer)["auth_code"], "4/0Afake-consent-1");
    // The address belongs to the sign-in in progress, so its verifier goes along with the code,
    // unlike with a bare pasted code.
    EXPECT_EQ(f.google.requests_to("/token").back().params.count("code_verifier"), 1u);
    EXPECT_FALSE(manager->sign_in.latest);
}

TEST_F(SignIn, ASignInThatEndedAnswersNoPastedAddress) {
    // Checks both halves: the pending sign-in is forgotten, and an address that carries its state
    // is therefore refused like a foreign one.
    const auto refused_later = [this](const std::string& location, const char* how) {
        EXPECT_FALSE(manager->sign_in.latest) << how;
        auto refused = complete({{"codeOrUrl", location}});
        ASSERT_FALSE(refused) << how;
        EXPECT_TRUE(refused.error().get<std::string>().starts_with(kForeignCallback)) << refused.error().dump();
    };

    // Refused in the browser: the address Google sent back, with a code of the same state.
    f.google.set_consent({.deny = true});
    auto outcome = start();
    const std::string denied = consent_redirect(consent_address());
    (void)exchange({get_request(target_of(denied))});
    ASSERT_FALSE(outcome.get());
    // Adding a code makes the address look like a successful callback of the same state, so it
    // cannot be turned down merely for having no code.
    refused_later(denied + "&code=4%2F0Alater", "refused");

    // Timed out: the browser got its address but never reached the listener.
    f.google.set_consent({});
    build(f.clock, f.sleeper);
    std::string location;
    // The redirect is fetched during the first step, while the sign-in is still pending, but is
    // never sent to the listener, so the wait runs out.
    f.sleeper->on_sleep = [&](std::size_t sleeps) {
        if (sleeps == 1) location = consent_redirect(consent_address());
    };
    auto timed_out = start().get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kTimeout);
    refused_later(location, "timed out");

    EXPECT_TRUE(f.google.requests_to("/token").empty());
    EXPECT_EQ(instance_rows(), 0u);
}

TEST_F(SignIn, ABrowserThatCannotStartIsLoggedAndTheWaitStillRuns) {
    build(f.clock, f.sleeper);
    // Replaces the fixture's PATH with a folder that holds no xdg-open, so starting the browser
    // fails with error 2. The wait goes on regardless, and only the log tells of the failure.
    ScopedEnv no_tools{"PATH", (tools.path() / "empty").string()};
    auto answer = start().get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kTimeout);
    const std::string log_text = logs();
    EXPECT_NE(log_text.find("[tarnel_app_lib::commands::cloud][WARN] Nu s-a putut deschide browserul pentru OAuth: "
                            "No such file or directory (os error 2)"),
              std::string::npos)
        << log_text;
    EXPECT_EQ(log_text.find("oauth2"), std::string::npos) << "the consent address is not logged";
}

TEST_F(SignIn, OpenExternalUrlOpensOnlyWebAddressesAsOneArgument) {
    // The text must begin with a lower-case http or https scheme. The entries with a leading dash
    // would otherwise reach the browser command as options.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://files.example/a", "HTTPS://X.RO",
                                "-https://x.ro", "--help https://x.ro", "", "  "}) {
        auto answer = call(commands::cmd_open_external_url, "open_external_url", {{"url", refused}});
        ASSERT_FALSE(answer) << refused;
        EXPECT_EQ(answer.error(), "runtime error: Doar URL-uri HTTP/HTTPS sunt permise") << refused;
    }
    // The browser runs as a process of its own, so one started by mistake gets time to leave its
    // record before its absence is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(browser_ran());

    // The first address has a blank, shell characters and something like an option in it. It must
    // arrive as one argument, unchanged but for the trimmed ends, which shows that no shell takes
    // it apart.
    for (const std::string url : {"https://exemplu.ro/a b?x=1&y=$(id);`id` --new-window", "http://localhost:3000/"}) {
        auto answer = call(commands::cmd_open_external_url, "open_external_url", {{"url", " \t" + url + "\n"}});
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ(*answer, true);
        EXPECT_EQ(browser_args(), (std::vector<std::string>{"1", url}));
    }

    ScopedEnv no_tools{"PATH", (tools.path() / "empty").string()};
    auto missing = call(commands::cmd_open_external_url, "open_external_url", {{"url", "https://x.ro"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "runtime error: Nu s-a putut deschide browserul: No such file or directory (os error 2)");
}
