#include "BridgeStandIn.hpp"

#include "TemporaryDirectory.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tovi::testing {

BridgeStandIn::BridgeStandIn(const std::filesystem::path& socket)
    : process_(FILES_BRIDGE_STAND_IN,
               Subprocess::Options{{"--socket", socket.string()}, {}, true, false, {}}) {
    const auto ready = process_.readOutputLine();
    EXPECT_EQ(ready, "READY") << process_.readAllError();
}

nlohmann::json BridgeStandIn::command(nlohmann::json order) {
    process_.write(order.dump() + "\n");
    const auto line = process_.readOutputLine();
    if (!line) {
        ADD_FAILURE() << "the bridge stand-in ended";
        return nlohmann::json::object();
    }
    nlohmann::json reply = nlohmann::json::parse(*line);
    EXPECT_TRUE(reply.value("ok", false)) << order.dump() << " → " << *line;
    return reply;
}

std::vector<nlohmann::json> BridgeStandIn::requests() {
    return command({{"do", "requests"}})["requests"].get<std::vector<nlohmann::json>>();
}

// Keeps only changing operations: {"op":"move","path":"a","to":"b"} becomes "move a b".
std::vector<std::string> BridgeStandIn::changeRequests() {
    std::vector<std::string> changes;
    for (const nlohmann::json& request : requests()) {
        const std::string op = request.value("op", "");
        if (op == "write" || op == "mkdir" || op == "move" || op == "delete") {
            std::string line = op + " " + request.value("path", "");
            if (request.contains("to")) {
                line += " " + request["to"].get<std::string>();
            }
            changes.push_back(std::move(line));
        }
    }
    return changes;
}

std::size_t BridgeStandIn::count(const std::string& op) {
    std::size_t found = 0;
    for (const nlohmann::json& request : requests()) {
        // Requests without an "op" count as "" and so match no real operation.
        found += request.value("op", "") == op ? 1 : 0;
    }
    return found;
}

std::optional<std::string> BridgeStandIn::contents(const std::string& path) {
    TemporaryDirectory scratch;
    process_.write(
        nlohmann::json{{"do", "get"}, {"path", path}, {"to", (scratch / "bytes").string()}}.dump() + "\n");
    const auto line = process_.readOutputLine();
    if (!line || !nlohmann::json::parse(*line).value("ok", false)) {
        return std::nullopt;
    }
    std::ifstream in(scratch / "bytes", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> BridgeStandIn::paths() {
    return command({{"do", "tree"}})["paths"].get<std::vector<std::string>>();
}

} // namespace tovi::testing
