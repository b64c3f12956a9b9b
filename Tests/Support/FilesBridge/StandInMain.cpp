// files-bridge-stand-in --socket <path>
//
// Plays the main application's side of the bridge socket: listens on <path>, holds a phone's storage in
// memory and answers the bridge protocol (one connection per request: a JSON line, raw bytes after "write";
// a JSON reply line, chunked bytes after "read" and "thumbnail"). Tests drive it with one JSON command per
// line on standard input and get one JSON answer line on standard output each; "READY" comes first. It ends
// when its standard input does.
//
// Commands ("do"): folder {path}; file {path, text | from, modified?}; remove {path};
// many {path, count, digits, prefix?, suffix?}: files <prefix><number><suffix> (IMG_ and .jpg unless given;
// numbers from 0, zero-padded to `digits`), each holding its number as text, made in the folder at once;
// thumbnail {path, size}; refuse {op, path, error}; heal; offline {on}; listen {on}; hold {path}; release;
// requests; forget-requests; get {path, to}; tree.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// The largest frame that sendChunked puts on the wire, 1 MiB.
constexpr std::size_t chunkSize = 1024 * 1024;

struct Node {
    bool folder = false;
    // The bytes are shared and immutable: a read reply keeps its own reference and is sent after
    // the lock is dropped, even if the file is replaced meanwhile.
    std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
    double modified = 1'700'000'000;
    // Only the thumbnail command sets this; without it, a thumbnail request is refused as
    // unsupported.
    std::optional<std::size_t> thumbnailSize;
};

Node folderNode() {
    Node node;
    node.folder = true;
    return node;
}

// "/a/b" gives "/a"; "/a" and a path with no slash both give "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "/a/b.jpg" gives "b.jpg"; with no slash the whole path comes back, because npos + 1 wraps to 0.
std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// With top "/a", both "/a" and "/a/b" match, but "/ab" does not.
bool isAtOrBelow(const std::string& path, const std::string& top) {
    return path == top || (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

// The phone's whole state. Its single instance is shared by every connection thread and by the
// command loop, and all of it is guarded by mutex.
class Phone {
public:
    // The tree, by path, in the order entries were made (the phone's order), and each folder's children in
    // that order, so that listing a small folder beside a huge one costs what it holds.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> children;
    // Every entry by its full path. The constructor makes the root "/", which, unlike every other
    // entry, is in neither order nor any children list.
    std::map<std::string, Node> nodes;
    // A journal of (sequence, parent folder) for each change, which the changes request filters by
    // its token.
    std::vector<std::pair<std::uint64_t, std::string>> changedFolders;
    // The last sequence number handed out; the first change gets 1.
    std::uint64_t sequence = 0;
    // The error word for each (op, path) pair; the match is exact, not by prefix.
    std::map<std::pair<std::string, std::string>, std::string> refusals;
    bool offline = false;
    // Reads of these paths wait on released until release clears the set.
    std::set<std::string> held;
    // Every parsed request, in the order it arrived, refused ones included.
    std::vector<json> requests;

    std::mutex mutex;
    std::condition_variable released;

    Phone() { nodes["/"] = folderNode(); }

    void changed(const std::string& folder) { changedFolders.emplace_back(++sequence, folder); }

    // Replacing an existing path keeps its place in order and in its parent's children; either
    // way, the parent folder is logged as changed.
    void add(const std::string& path, Node node) {
        if (!nodes.contains(path)) {
            order.push_back(path);
            children[parentOf(path)].push_back(path);
        }
        nodes[path] = std::move(node);
        changed(parentOf(path));
    }

    // The recursion reaches the parent first, so order lists every folder before what it holds; an
    // existing folder stops the recursion.
    void makeFolders(const std::string& path) {
        if (path == "/" || nodes.contains(path)) {
            return;
        }
        makeFolders(parentOf(path));
        add(path, folderNode());
    }

    // Drops the path and everything below it from order and nodes, then rebuilds every children
    // list from order, which keeps the phone's order.
    void remove(const std::string& path) {
        std::erase_if(order, [&](const std::string& each) {
            if (isAtOrBelow(each, path)) {
                nodes.erase(each);
                return true;
            }
            return false;
        });
        children.clear();
        for (const std::string& each : order) {
            children[parentOf(each)].push_back(each);
        }
        // The change is logged even when nothing was removed.
        changed(parentOf(path));
    }

    // Folders report size 0.
    json entry(const std::string& path) const {
        const Node& node = nodes.at(path);
        return json{{"name", nameOf(path)},
                    {"kind", node.folder ? "folder" : "file"},
                    {"size", node.folder ? 0 : node.bytes->size()},
                    {"modified", node.modified}};
    }
};

Phone phone;

// Loops over partial sends and retries after EINTR; MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE. Returns false on any failure or on a send of zero bytes.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendLine(int fd, const json& reply) {
    const std::string line = reply.dump() + "\n";
    return sendAll(fd, line.data(), line.size());
}

bool sendChunked(int fd, const std::string& bytes) {
    for (std::size_t offset = 0; offset <= bytes.size(); offset += chunkSize) {
        const std::size_t size = std::min(chunkSize, bytes.size() - offset);
        const unsigned char length[4] = {
            static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        if (!sendAll(fd, reinterpret_cast<const char*>(length), 4) ||
            !sendAll(fd, bytes.data() + offset, size)) {
            return false;
        }
        if (size == 0) {
            return true;
        }
    }
    const unsigned char end[4] = {0, 0, 0, 0};
    return sendAll(fd, reinterpret_cast<const char*>(end), 4);
}

json failure(const std::string& word) {
    return json{{"ok", false}, {"error", word}};
}

// Serves one connection: one request, one reply.
void serve(int fd) {
    // Whatever follows the newline in the same reads stays in buffer and is the start of a write's
    // body.
    std::string buffer;
    char scratch[65536];
    std::size_t lineEnd;
    while ((lineEnd = buffer.find('\n')) == std::string::npos) {
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        buffer.append(scratch, static_cast<std::size_t>(got));
    }
    json request = json::parse(buffer.substr(0, lineEnd), nullptr, false);
    buffer.erase(0, lineEnd + 1);
    const std::string op = request.value("op", "");
    const std::string path = request.value("path", "");

    std::unique_lock lock(phone.mutex);
    // The request is logged before any offline or refusal check, so tests see refused requests
    // too.
    phone.requests.push_back(request);
    if (op == "read") {
        // Waiting releases the mutex, so the release command can run and wake this read; a held
        // read waits even while the phone is offline.
        phone.released.wait(lock, [&] { return !phone.held.contains(path); });
    }
    json reply = {{"ok", true}};
    std::shared_ptr<const std::string> body;
    // Offline comes first, then a scripted refusal, then the op itself.
    if (phone.offline) {
        reply = failure("offline");
    } else if (auto refusal = phone.refusals.find({op, path}); refusal != phone.refusals.end()) {
        reply = failure(refusal->second);
    } else if (op == "stat") {
        reply = phone.nodes.contains(path) ? json{{"ok", true}, {"entry", phone.entry(path)}}
                                           : failure("missing");
    } else if (op == "list") {
        // The children list gives the folder's entries in creation order; a folder that never had
        // children has no list and answers an empty array.
        if (!phone.nodes.contains(path) || !phone.nodes.at(path).folder) {
            reply = failure("missing");
        } else {
            json entries = json::array();
            if (const auto found = phone.children.find(path); found != phone.children.end()) {
                for (const std::string& each : found->second) {
                    entries.push_back(phone.entry(each));
                }
            }
            reply["entries"] = std::move(entries);
        }
    } else if (op == "read") {
        if (!phone.nodes.contains(path) || phone.nodes.at(path).folder) {
            reply = failure("missing");
        } else {
            // The reply line states the size; the bytes follow as chunks once the lock is dropped.
            reply["size"] = phone.nodes.at(path).bytes->size();
            body = phone.nodes.at(path).bytes;
        }
    } else if (op == "write") {
        // The lock is released while the body arrives, so a slow writer holds up no other
        // connection or command; bytes past size are ignored.
        const std::size_t size = request.value("size", std::size_t(0));
        lock.unlock();
        while (buffer.size() < size) {
            const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            buffer.append(scratch, static_cast<std::size_t>(got));
        }
        lock.lock();
        // The parent must exist and be a folder; the whole body has been read even when the write
        // is then refused.
        if (!phone.nodes.contains(parentOf(path)) || !phone.nodes.at(parentOf(path)).folder) {
            reply = failure("missing");
        } else {
            Node node;
            node.bytes = std::make_shared<const std::string>(buffer.substr(0, size));
            // A rewrite moves the time on by one second, and a new file gets a fixed time 500
            // seconds after the default. The fresh Node carries no thumbnail size.
            node.modified = phone.nodes.contains(path) ? phone.nodes.at(path).modified + 1 : 1'700'000'500;
            phone.add(path, std::move(node));
        }
    } else if (op == "mkdir") {
        // An existing path is refused before the parent is checked.
        if (phone.nodes.contains(path)) {
            reply = failure("exists");
        } else if (!phone.nodes.contains(parentOf(path))) {
            reply = failure("missing");
        } else {
            phone.add(path, folderNode());
        }
    } else if (op == "move") {
        const std::string to = request.value("to", "");
        if (!phone.nodes.contains(path) || !phone.nodes.contains(parentOf(to))) {
            reply = failure("missing");
        } else if (phone.nodes.contains(to)) {
            reply = failure("exists");
        } else {
            // Copies every entry at or below path with its prefix swapped, so moving "/a" to "/b"
            // turns "/a/x" into "/b/x". Walking order keeps parents ahead of their contents for
            // the adds that follow.
            std::vector<std::pair<std::string, Node>> moving;
            for (const std::string& each : phone.order) {
                if (isAtOrBelow(each, path)) {
                    moving.emplace_back(to + each.substr(path.size()), phone.nodes.at(each));
                }
            }
            phone.remove(path);
            for (auto& [newPath, node] : moving) {
                phone.add(newPath, std::move(node));
            }
        }
    } else if (op == "delete") {
        if (!phone.nodes.contains(path)) {
            reply = failure("missing");
        } else {
            phone.remove(path);
        }
    } else if (op == "thumbnail") {
        if (!phone.nodes.contains(path) || !phone.nodes.at(path).thumbnailSize) {
            reply = failure("unsupported");
        } else {
            std::string image(*phone.nodes.at(path).thumbnailSize, '\0');
            for (std::size_t index = 0; index < image.size(); ++index) {
                // The image length is the configured size; the requested size only shifts the
                // value of every byte.
                image[index] = static_cast<char>(index * 7 + request.value("size", 0));
            }
            body = std::make_shared<const std::string>(std::move(image));
        }
    } else if (op == "changes") {
        // The token is "t" followed by the current sequence. A since without that form asks for
        // everything; otherwise each folder changed after it is listed once, sorted. With sequence
        // 5 and since "t3", the list holds the folders logged at 4 and 5.
        const std::string current = "t" + std::to_string(phone.sequence);
        const std::string since = request.value("since", "");
        reply["token"] = current;
        if (!since.starts_with("t")) {
            reply["all"] = true;
        } else {
            const std::uint64_t from = std::stoull(since.substr(1));
            std::set<std::string> folders;
            for (const auto& [sequence, folder] : phone.changedFolders) {
                if (sequence > from) {
                    folders.insert(folder);
                }
            }
            reply["folders"] = folders;
        }
    } else {
        reply = failure("unknown");
    }
    // Sending happens unlocked, so a slow reader blocks no one. The body goes out only after the
    // reply line did, and failures carry none.
    lock.unlock();
    if (sendLine(fd, reply) && body) {
        sendChunked(fd, *body);
    }
    ::close(fd);
}

// Listens on a Unix socket path and serves each accepted connection on a detached thread of its
// own.
class Listener {
public:
    explicit Listener(std::filesystem::path path) : path_(std::move(path)) {}

    bool start() {
        // A socket file left from an earlier run would make bind fail, so it is removed first.
        std::filesystem::create_directories(path_.parent_path());
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path longer than sun_path is cut to fit.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0) {
            return false;
        }
        thread_ = std::thread([fd = fd_] {
            for (;;) {
                const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    // An interrupted or aborted accept is retried; any other error, such as the
                    // one shutdown causes, ends the thread.
                    if (errno == EINTR || errno == ECONNABORTED) {
                        continue;
                    }
                    return;
                }
                std::thread(serve, connection).detach();
            }
        });
        return true;
    }

    // Removing the file first turns new connections away, and shutdown wakes the blocked accept so
    // that the join can return. Connections already accepted keep being served.
    void stop() {
        if (fd_ < 0) {
            return;
        }
        std::filesystem::remove(path_);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
};

// Applies one test command under the phone's lock (except listen) and answers {ok: true} unless
// its branch answers something else.
json command(const json& order, Listener& listener) {
    const std::string what = order.value("do", "");
    const std::string path = order.value("path", "");
    std::unique_lock lock(phone.mutex);
    if (what == "folder") {
        phone.makeFolders(path);
    } else if (what == "file") {
        phone.makeFolders(parentOf(path));
        Node node;
        if (order.contains("from")) {
            std::ifstream in(order["from"].get<std::string>(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            node.bytes = std::make_shared<const std::string>(bytes.str());
        } else {
            node.bytes = std::make_shared<const std::string>(order.value("text", ""));
        }
        // An explicit modified wins. Otherwise a replaced file moves on by one second and a new
        // one gets the default; the old thumbnail size is kept.
        node.modified = order.value("modified", phone.nodes.contains(path) ? phone.nodes.at(path).modified + 1
                                                                           : 1'700'000'000.0);
        if (phone.nodes.contains(path)) {
            node.thumbnailSize = phone.nodes.at(path).thumbnailSize;
        }
        phone.add(path, std::move(node));
    } else if (what == "many") {
        phone.makeFolders(path);
        const auto digits = static_cast<int>(order.value("digits", 5));
        const std::string prefix = order.value("prefix", "IMG_");
        const std::string suffix = order.value("suffix", ".jpg");
        // Each file holds its number unpadded while its name is padded: digits 5 and number 42
        // give IMG_00042.jpg holding "42". A number longer than digits gets no padding.
        for (std::size_t number = 0, count = order.value("count", std::size_t(0)); number < count; ++number) {
            std::string text = std::to_string(number);
            Node node;
            node.bytes = std::make_shared<const std::string>(text);
            text.insert(0, static_cast<std::size_t>(std::max(0, digits - static_cast<int>(text.size()))),
                        '0');
            phone.add(path + "/" + prefix + text + suffix, std::move(node));
        }
    } else if (what == "remove") {
        phone.remove(path);
    } else if (what == "thumbnail") {
        // at() throws for a path the phone lacks, so the path must already exist.
        phone.nodes.at(path).thumbnailSize = order.value("size", std::size_t(0));
    } else if (what == "refuse") {
        // A later refusal for the same op and path replaces the earlier error word.
        phone.refusals[{order.value("op", ""), path}] = order.value("error", "");
    } else if (what == "heal") {
        phone.refusals.clear();
    } else if (what == "offline") {
        phone.offline = order.value("on", true);
    } else if (what == "listen") {
        // Starting and stopping touch only the listener, so they run without the phone's lock.
        lock.unlock();
        if (order.value("on", true)) {
            if (!listener.start()) {
                return failure("listen");
            }
        } else {
            listener.stop();
        }
    } else if (what == "hold") {
        phone.held.insert(path);
    } else if (what == "release") {
        // Clears every held path at once and wakes each waiting read to check again.
        phone.held.clear();
        phone.released.notify_all();
    } else if (what == "requests") {
        return json{{"ok", true}, {"requests", phone.requests}};
    } else if (what == "forget-requests") {
        phone.requests.clear();
    } else if (what == "get") {
        if (!phone.nodes.contains(path)) {
            return failure("missing");
        }
        // Copies the phone file's bytes into the local file named by to, and answers with their
        // count.
        std::ofstream(order.value("to", ""), std::ios::binary) << *phone.nodes.at(path).bytes;
        return json{{"ok", true}, {"size", phone.nodes.at(path).bytes->size()}};
    } else if (what == "tree") {
        // The root is not part of order, so it never appears here.
        return json{{"ok", true}, {"paths", phone.order}};
    } else {
        return failure("unknown command");
    }
    return json{{"ok", true}};
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || std::string(argv[1]) != "--socket") {
        std::cerr << "usage: files-bridge-stand-in --socket <path>\n";
        return 2;
    }
    Listener listener(argv[2]);
    if (!listener.start()) {
        std::cerr << "files-bridge-stand-in: cannot listen on " << argv[2] << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    // This is printed only after the socket listens, so a test may connect as soon as it reads the
    // line.
    std::cout << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const json order = json::parse(line, nullptr, false);
        // There is exactly one answer line per input line, flushed by endl so that the test can
        // read it at once.
        std::cout << (order.is_discarded() ? failure("not JSON") : command(order, listener)).dump()
                  << std::endl;
    }
    // Stopping removes the socket file. _exit then skips static destructors, so detached serve
    // threads never see the phone torn down; since _exit does not flush stdio, stdout is flushed
    // first.
    listener.stop();
    // Connections still being served end with the process.
    std::fflush(stdout);
    ::_exit(0);
}
