// The bridge of a running `quorvel` under abuse: strangers' bodies, slow and idle sockets,
// abandoned event streams, slow thumbnails and large scans must not stop a real call or grow
// the process.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket to the bridge, for requests no HTTP library would send.
class Socket {
public:
    // A failed connect closes the descriptor and leaves fd_ at -1 without throwing, so a caller
    // that depends on the connection has to ask open() first.
    explicit Socket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice. Deleting the
    // copy also leaves the class without a move, which is why the tests keep their lists of
    // sockets as unique_ptr.
    Socket(const Socket&) = delete;
    ~Socket() { if (fd_ >= 0) ::close(fd_); }

    [[nodiscard]] bool open() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The kernel may take only part of the bytes, so the loop goes on with the rest,
            // blocking while the peer does not read. MSG_NOSIGNAL turns a write to a closed
            // connection into an error return; without it SIGPIPE would end the whole test
            // program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends what the peer takes within `wait` without blocking; how much it took.
    std::size_t send_some(std::string_view bytes, std::chrono::milliseconds wait) {
        std::size_t sent = 0;
        const auto until = Clock::now() + wait;
        while (sent < bytes.size() && Clock::now() < until) {
            pollfd p{fd_, POLLOUT, 0};
            // The poll runs in slices of 50 ms, so the loop comes back to the clock and overruns
            // `wait` by little even when the peer reads nothing.
            if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLOUT)) continue;
            // MSG_DONTWAIT takes what fits in the socket buffer and returns. Without it a large
            // chunk would block here past the deadline, since the peer may have stopped reading
            // for good.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            // An error here, such as a reset by the peer, ends the sending but is not reported
            // apart: the caller just gets a smaller count.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    // Reads until `done` holds for what has arrived, the peer closes or the time is up.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds wait = 20s) {
        const auto until = Clock::now() + wait;
        // `done` sees everything in received_, including what earlier calls read, and is asked
        // before the first poll. A caller waiting for one more answer after three therefore waits
        // for four, and text that is already there returns at once.
        while (!done(received_) && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close by the peer and a negative value an error such as a reset.
            // Both count as closed, and what arrived before is still returned.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // What `nc -N` does once its input ends: nothing more is sent, the answer is still read.
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // Tells only what read_until has come across: a close by the peer goes unnoticed until a read
    // reaches the end of the stream.
    [[nodiscard]] bool closed() const { return closed_; }
    void clear() { received_.clear(); }

private:
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

struct Answer {
    int status = 0;
    std::string body;
};

// The answers complete in `text`, in order.
std::vector<Answer> answers_in(const std::string& text) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (true) {
        // The blank line ends the head. Without one the answer is still arriving, and parsing
        // stops with the answers found so far.
        const auto head_end = text.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string head = text.substr(at, head_end - at);
        const auto length_at = head.find("Content-Length: ");
        // "HTTP/1.1 200" is 12 characters, the least that holds a status code at offset 9. An
        // answer without a length spelled exactly this way also ends the walk, as its end could
        // not be found.
        if (head.size() < 12 || length_at == std::string::npos) break;
        const std::size_t length = std::stoul(head.substr(length_at + 16));
        // A body that is still arriving is not counted. The next call parses the longer text again
        // from the start, so no state is kept between calls.
        if (text.size() < head_end + 4 + length) break;
        answers.push_back({std::stoi(head.substr(9, 3)), text.substr(head_end + 4, length)});
        // The next answer begins right behind this body: with the blank line found at 80 and a
        // length of 2, the body is at 84 and the next head at 86.
        at = head_end + 4 + length;
    }
    return answers;
}

// Makes the stop condition for read_until. The count is captured by value because the lambda is
// used after this function has returned.
auto has_answers(std::size_t n) {
    return [n](const std::string& text) { return answers_in(text).size() >= n; };
}

// Builds the head alone. `length` is what the request claims, not what is sent, so a test can
// announce 100 MiB and send far less. Without a token or with an empty window name the header is
// left out altogether.
std::string call_head(const QuorvelProcess& q, const std::string& command, std::size_t length, bool with_token = true,
                      const std::string& window = "main") {
    std::string head = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q.port()) + "\r\n";
    if (with_token) head += "Authorization: Bearer " + q.token() + "\r\n";
    if (!window.empty()) head += "X-Tarnel-Window: " + window + "\r\n";
    return head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Anonymous memory the process has written: what it costs the machine beyond shared code.
long private_dirty_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    // Each line of the file starts with its key, so one word is read and the rest of the line
    // dropped until the key matches. The number behind it is in kB. A file that cannot be opened,
    // or one without the key, ends in -1.
    while (in >> key) {
        if (key == "Private_Dirty:" && in >> value) return value;
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

// A real call answers, and soon: the generous bound still tells "answered now" from "queued behind".
void expect_prompt_call(QuorvelProcess& q, std::chrono::seconds within = 5s) {
    const auto start = Clock::now();
    auto answer = q.invoke("get_window_states");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_LT(Clock::now() - start, within);
}

// Ten connections without a token and ten with one each announce 100 MiB, 2000 MiB in all, yet the
// process may grow by less than 32 MiB. That holds only if the bodies are refused on the head and
// not collected first.
TEST(BridgeLoad, UnauthenticatedLargeBodiesAreRefusedBeforeTheyAreRead) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // The first call is made before the measurement, so that what it allocates for itself is part
    // of the baseline.
    expect_prompt_call(q);
    const long before = private_dirty_kb(q.pid());
    const std::string chunk(4 << 20, 'x');
    struct Case {
        bool with_token;
        int status;
    };
    for (const Case c : {Case{false, 403}, Case{true, 413}}) {
        for (int i = 0; i < 10; ++i) {
            Socket s(q.port());
            ASSERT_TRUE(s.open());
            ASSERT_TRUE(s.send(call_head(q, "get_window_states", 100u << 20, c.with_token)));
            // The answer comes on the head, while the body is still on its way.
            (void)s.send_some(chunk, 300ms);
            // At most 4 MiB of the announced 100 MiB has been sent by now, so a bridge that waited
            // for the whole body would give no answer here and the count below would be 0.
            const auto answers = answers_in(s.read_until(has_answers(1)));
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, c.status);
            // With the last argument false a parse error gives a discarded value instead of an
            // exception, so a body that is not JSON fails the expectation and its text is printed.
            EXPECT_TRUE(Json::parse(answers[0].body, nullptr, false).is_string()) << answers[0].body;
        }
    }
    expect_prompt_call(q);
    EXPECT_LT(private_dirty_kb(q.pid()) - before, 32 * 1024) << "kB before: " << before;
}

// Sixty connections send nothing and a hundred never finish their head, while an ordinary call
// must still be answered in time. The slow ones send a new header line every two seconds, so a
// time-out on silence alone would not catch them; the deadline has to cover the whole head.
TEST(BridgeLoad, SlowAndIdleConnectionsDoNotStopARealCallAndDribblersAreCutOff) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    std::vector<std::unique_ptr<Socket>> idle, slow;
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Socket>(q.port()));
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<Socket>(q.port()));
        ASSERT_TRUE(slow.back()->send("POST /ipc/get_window_states HTTP/1.1\r\n"));
    }
    std::atomic<bool> stop{false};
    // Nothing between the start of this thread and its join may use ASSERT: a failed one returns
    // from the test, and destroying a thread that can still be joined ends the program.
    // expect_prompt_call uses only EXPECT for its checks.
    std::thread dribble([&] {
        for (int line = 0; !stop; ++line) {
            // The result is ignored because sending fails once the bridge has cut a connection,
            // which is what the test waits for.
            for (auto& s : slow) (void)s->send("X-Slow-" + std::to_string(line) + ": 1\r\n");
            // Twenty naps of 100 ms make up the two seconds between lines, and looking at `stop`
            // after each keeps the join short.
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // Long enough for the second round of header lines, due at about two seconds, so the call
    // meets connections that are being fed.
    std::this_thread::sleep_for(2500ms);
    expect_prompt_call(q);
    // The whole head has a deadline: a connection that never finishes it is answered and closed.
    const std::string cut = slow.front()->read_until([](const std::string&) { return false; }, 40s);
    stop = true;
    dribble.join();
    EXPECT_TRUE(slow.front()->closed());
    ASSERT_EQ(answers_in(cut).size(), 1u) << cut;
    EXPECT_EQ(answers_in(cut)[0].status, 408);
    expect_prompt_call(q);
}

TEST(BridgeLoad, DroppedEventStreamsDoNotStopARealCallAndAWindowKeepsItsNewestStreams) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    const std::string request = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q.port()) +
                                "\r\nAuthorization: Bearer " + q.token() + "\r\n\r\n";
    auto connected = [](const std::string& text) { return text.find(": connected") != std::string::npos; };
    {
        // The inner block ends the life of all 70 sockets together, and their destructors close
        // the connections without a word to the bridge.
        std::vector<std::unique_ptr<Socket>> streams;
        for (int i = 0; i < 70; ++i) {
            streams.push_back(std::make_unique<Socket>(q.port()));
            ASSERT_TRUE(streams.back()->send(request));
        }
        expect_prompt_call(q);
        // Only the text received is checked, not whether the stream is still open, since with 70
        // streams for one window older ones may have given way.
        for (auto& s : streams) EXPECT_TRUE(connected(s->read_until(connected)));
    }   // all dropped at once, as by a page reload
    expect_prompt_call(q);

    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < 6; ++i) {
        streams.push_back(std::make_unique<Socket>(q.port()));
        ASSERT_TRUE(streams.back()->send(request));
        // Waiting for each stream to be connected before opening the next fixes their age: index 0
        // is the oldest and 5 the newest.
        ASSERT_TRUE(connected(streams.back()->read_until(connected)));
    }
    // Of six streams the two oldest must be closed and the four newest stay, so a window keeps
    // four.
    for (int i = 0; i < 2; ++i) {
        (void)streams[i]->read_until([](const std::string&) { return false; }, 10s);
        EXPECT_TRUE(streams[i]->closed()) << "stream " << i << " should have given way";
    }
    // The kept streams hear the heartbeat that tells the bridge whether their reader is still there.
    auto beat = [](const std::string& text) { return text.find(": keep-alive") != std::string::npos; };
    for (int i = 2; i < 6; ++i) {
        // The read stops at the first heartbeat, so an end of stream ahead of it would have set
        // closed_, which the next line rules out.
        EXPECT_TRUE(beat(streams[i]->read_until(beat, 10s)));
        EXPECT_FALSE(streams[i]->closed());
    }
    ASSERT_EQ(q.invoke("send_to_window", {{"target", "main"}, {"message", "ping"}}).status, 200);
    auto ping = [](const std::string& text) { return text.find("ping") != std::string::npos; };
    // A stream that is merely open is not enough: a message sent to the window has to reach each
    // of the four.
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(ping(streams[i]->read_until(ping, 10s))) << "stream " << i;
}

TEST(BridgeLoad, ControlCommandsAnswerAtOnceWhileThumbnailsOfSlowFilesWait) {
    TempDir home, tools, card;
    // A thumbnailer held by a slow read of its input: each file's read waits on a FIFO of its own.
    {
        // The block closes the script before anything runs it, because the system refuses to
        // execute a file that is still open for writing.
        std::ofstream tool(tools.path() / "ffmpegthumbnailer");
        // Opening a FIFO for reading blocks until someone opens it for writing, so each run hangs
        // in `cat` until its gate is released. The gate is named after the second argument, the
        // clip, which gives clip3.mp4 the FIFO clip3.mp4.gate.
        tool << "#!/bin/sh\ncat \"$2.gate\" > /dev/null\n";
    }
    fs::permissions(tools.path() / "ffmpegthumbnailer", fs::perms::owner_all);
    std::vector<std::string> clips, fifos;
    for (int i = 0; i < 12; ++i) {
        clips.push_back((card.path() / ("clip" + std::to_string(i) + ".mp4")).string());
        std::ofstream(clips.back()) << "not a video";
        fifos.push_back(clips.back() + ".gate");
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    }
    // The folder with the script comes first in PATH, so it is found ahead of an installed tool;
    // the rest of PATH stays because the script needs `cat`.
    QuorvelProcess q(home.path(), {.env = {{"PATH", tools.path().string() + ":" + std::getenv("PATH")}}});
    ASSERT_TRUE(q.started()) << q.errors();
    // Declared after `q`, so it is destroyed first: a future made by std::async waits for its
    // thread in its destructor, and those threads use `q` by reference.
    std::vector<std::future<HttpAnswer>> pending;
    for (const auto& clip : clips)
        pending.push_back(std::async(std::launch::async, [&q, clip] {
            return q.invoke("get_media_thumbnail", {{"path", clip}});
        }));
    // Gives the twelve requests time to reach the bridge and occupy whatever runs thumbnails
    // before the control commands are timed.
    std::this_thread::sleep_for(1500ms);
    for (const std::string command : {"cancel_transfer", "pause_transfer", "get_transfer_batches"}) {
        const auto start = Clock::now();
        const auto answer = q.invoke(command, {{"id", "no-such-batch"}});
        // Any status but 0 will do, as the batch does not exist; what counts is that an answer
        // comes, and within three seconds.
        EXPECT_NE(answer.status, 0) << command;
        EXPECT_LT(Clock::now() - start, 3s) << command;
    }
    // All twelve must still be waiting. If one had ended, the commands above would not have been
    // measured against the full load.
    for (auto& f : pending) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // Writers release the thumbnailers; every request then ends.
    for (const auto& fifo : fifos) {
        // Opening for writing blocks until a reader is there, so a thumbnailer that starts late is
        // released too. The threads are detached so that the loop does not wait for one gate
        // before opening the next, and the path is copied since they outlive the loop variable.
        std::thread([fifo] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }).detach();
    }
    for (auto& f : pending) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(f.get().status, 400);   // the tool made no image
    }
}

TEST(BridgeLoad, RepeatedLargeScansKeepTheMemoryOfTheProcessBounded) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory out of use (its quarantine) to catch late reads, so
    // the process grows by that much whatever the program does.
    GTEST_SKIP() << "the memory bound is measured without AddressSanitizer";
#endif
    TempDir home, tree;
    const fs::path root = tree.path() / "card";
    for (int d = 0; d < 100; ++d) {
        const fs::path folder = root / ("folder" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) std::ofstream(folder / ("IMG_" + std::to_string(f) + ".JPG")) << "x";
    }
    // Each spelling is its own cache entry, so every scan walks the tree again.
    auto spelling = [&](int i) { return (root / ("folder" + std::to_string(i)) / "..").string(); };
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // An ASSERT in here leaves only the lambda, not the test, so the scans that follow still run
    // after a failure. The 10'000 files are 100 folders of 100.
    auto scan = [&](int i) {
        const auto answer = q.invoke("scan_volume", {{"path", spelling(i)}});
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json()["files"].size(), 10'000u);
    };
    scan(0);
    scan(1);
    // The baseline is taken after two scans, so what the process sets up once and keeps is not
    // counted as growth.
    const long after_two = private_dirty_kb(q.pid());
    for (int i = 2; i < 12; ++i) scan(i);
    // Ten more scans may add less than 60 MiB together, under 6 MiB each on average, so results
    // kept for every spelling would show here once they are larger than that.
    EXPECT_LT(private_dirty_kb(q.pid()) - after_two, 60 * 1024) << "kB after two scans: " << after_two;
}

TEST(BridgeLoad, RequestsTheBridgeRefusesAreAnsweredWithAJsonReason) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(q.port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + q.token() + "\r\n";
    // The length is taken from the body, so these requests are well formed except for what a case
    // changes. `extra` must consist of whole header lines, each with its own line end, or it would
    // run into the length line.
    auto call = [&](const std::string& extra, const std::string& body, const std::string& command = "get_window_states") {
        return "POST /ipc/" + command + " HTTP/1.1\r\n" + host + auth + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* says;   // part of the JSON string answered, or ""
    };
    const Case cases[] = {
        {"no window header", call("", "{}"), 403, "unknown window"},
        {"an empty window header", call("X-Tarnel-Window: \r\n", "{}"), 403, "unknown window"},
        {"an unknown window", call("X-Tarnel-Window: nowhere\r\n", "{}"), 403, "unknown window nowhere"},
        {"two Host headers", "POST /ipc/get_window_states HTTP/1.1\r\n" + host + host + auth +
                                 "X-Tarnel-Window: main\r\nContent-Length: 2\r\n\r\n{}", 400, "Host"},
        {"no body and no length", "POST /ipc/get_window_states HTTP/1.1\r\n" + host + auth +
                                      "X-Tarnel-Window: main\r\n\r\n", 200, ""},
        {"a lone surrogate", call("X-Tarnel-Window: main\r\n", R"({"a":"\ud800"})"), 400, "surrogate"},
        {"a number out of range", call("X-Tarnel-Window: main\r\n", R"({"a":1e999})"), 400, "number overflow"},
        {"an array", call("X-Tarnel-Window: main\r\n", "[1]"), 400, "the body must be a JSON object"},
        {"an unknown command", call("X-Tarnel-Window: main\r\n", "{}", "no_such_command"), 404, "no_such_command"},
        {"a chunked body", "POST /ipc/get_window_states HTTP/1.1\r\n" + host + auth +
                               "X-Tarnel-Window: main\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         411, "Content-Length"},
        {"a malformed request line", "POST  /ipc/x HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
        {"a folded header", "GET /main.html HTTP/1.1\r\n" + host + "X-A: 1\r\n  continued\r\n\r\n", 400, "bad request"},
        // The path is percent-decoded, a "+" in it kept; a NUL or a cut escape refuses it.
        {"an escape and a plus in the command", call("X-Tarnel-Window: main\r\n", "{}", "no+such%5Fcommand"), 404,
         "no+such_command"},
        {"a NUL escape in the path", call("X-Tarnel-Window: main\r\n", "{}", "get_window%00states"), 400,
         "malformed path"},
        {"a cut escape in the path", call("X-Tarnel-Window: main\r\n", "{}", "get_window_states%4"), 400,
         "malformed path"},
        {"a NUL in a scanned path", call("X-Tarnel-Window: main\r\n", R"({"path":"/tmp\u0000/etc"})", "scan_volume"),
         400, "Directorul nu există: /tmp"},
        {"a NUL in a thumbnail path",
         call("X-Tarnel-Window: main\r\n", R"({"path":"/etc/hostname\u0000.jpg"})", "get_media_thumbnail"), 400,
         "Fișierul nu există: /etc/hostname"},
    };
    for (const auto& c : cases) {
        // Each case has a connection of its own, so a refusal that closes it cannot disturb the
        // next case.
        Socket s(q.port());
        ASSERT_TRUE(s.send(c.request)) << c.what;
        const auto answers = answers_in(s.read_until(has_answers(1)));
        ASSERT_EQ(answers.size(), 1u) << c.what;
        EXPECT_EQ(answers[0].status, c.status) << c.what << ": " << answers[0].body;
        const Json body = Json::parse(answers[0].body, nullptr, false);
        EXPECT_FALSE(body.is_discarded()) << c.what << ": " << answers[0].body;
        // With an empty `says` the body only has to parse as JSON, since a successful call need
        // not answer with a string.
        if (*c.says) {
            ASSERT_TRUE(body.is_string()) << c.what;
            EXPECT_NE(body.get<std::string>().find(c.says), std::string::npos) << c.what << ": " << answers[0].body;
        }
    }

    // Pipelined requests on one connection are all answered, in order; then the connection is reused.
    Socket s(q.port());
    const std::string ok = call("X-Tarnel-Window: main\r\n", "{}");
    // The refused command stands between two good ones, so the statuses 200, 404, 200 show the
    // order as well as the number of the answers.
    ASSERT_TRUE(s.send(ok + call("X-Tarnel-Window: main\r\n", "{}", "no_such_command") + ok));
    auto answers = answers_in(s.read_until(has_answers(3)));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[1].status, 404);
    EXPECT_EQ(answers[2].status, 200);
    ASSERT_TRUE(s.send(ok));
    // The socket still holds the first three answers, so the one to the new request makes four.
    EXPECT_EQ(answers_in(s.read_until(has_answers(4))).size(), 4u);
    EXPECT_FALSE(s.closed());
}

// A sender that half-closes after its request (a script's `nc -N`) still reads: the command it
// started, run on the main thread or as a task, is answered, and only then is the connection closed.
TEST(BridgeLoad, ARequestWhoseSenderHalfClosesIsAnswered) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // One command for each of the two ways of running, as an answer could get lost on either path.
    for (const char* command : {"get_window_states", "get_transfer_batches"}) {
        Socket s(q.port());
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.send(call_head(q, command, 2) + "{}"));
        s.half_close();
        // Reads to the end of the stream: a bridge that answered but left the connection open
        // would run into the 20 s limit and fail the closed() check.
        const std::string reply = s.read_until([](const std::string&) { return false; });
        EXPECT_TRUE(s.closed()) << command;
        const auto answers = answers_in(reply);
        ASSERT_EQ(answers.size(), 1u) << command << ": " << reply;
        EXPECT_EQ(answers[0].status, 200) << command << ": " << answers[0].body;
        EXPECT_FALSE(Json::parse(answers[0].body, nullptr, false).is_discarded()) << answers[0].body;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
    expect_prompt_call(q);
}

TEST(BridgeLoad, AGivenTokenShorterThanThirtyTwoCharactersRefusesTheStart) {
    TempDir home;
    // 31 characters is one short of the limit. The process is expected to exit, so the constructor
    // must not wait for a UI that never comes.
    QuorvelProcess q(home.path(), {.env = {{"TARNEL_BRIDGE_TOKEN", std::string(31, 'k')}}, .wait_for_ui = false});
    const auto status = q.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(q.errors().find("TARNEL_BRIDGE_TOKEN must be at least 32 characters"), std::string::npos) << q.errors();
    // The refusal has to come before the UI is announced, so nobody is handed an address that will
    // not answer.
    EXPECT_EQ(q.output().find("Quorvel UI:"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::testing
