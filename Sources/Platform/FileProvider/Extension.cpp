/*
 * A process-wide registry maps domain identifiers to scratch directories under one mutex.
 * addDomain and removeDomain change the registry, and forDomain copies the path into a Manager, so
 * a Manager keeps its directory even after its domain is removed.
 */
#include "Platform/FileProvider/Extension.hpp"

#include <map>
#include <mutex>

namespace tovi::fileprovider {

namespace {

struct Domains {
    std::mutex mutex;
    std::map<std::string, std::filesystem::path> temporaryDirectories;
};

Domains& domains() {
    // The static is created on first use, so the registry exists before any caller locks it.
    static Domains shared;
    return shared;
}

} // namespace

std::optional<Manager> Manager::forDomain(const Domain& domain) {
    auto& all = domains();
    std::lock_guard lock(all.mutex);
    auto found = all.temporaryDirectories.find(domain.identifier);
    if (found == all.temporaryDirectories.end()) {
        return std::nullopt;
    }
    return Manager(found->second);
}

void Manager::addDomain(const Domain& domain, std::filesystem::path temporaryDirectory) {
    auto& all = domains();
    std::lock_guard lock(all.mutex);
    // Adding a domain again replaces its directory; forDomain then answers the new one.
    all.temporaryDirectories[domain.identifier] = std::move(temporaryDirectory);
}

void Manager::removeDomain(const Domain& domain) {
    auto& all = domains();
    std::lock_guard lock(all.mutex);
    all.temporaryDirectories.erase(domain.identifier);
}

std::filesystem::path Manager::temporaryDirectoryURL() const {
    std::filesystem::create_directories(temporaryDirectory_);
    return temporaryDirectory_;
}

} // namespace tovi::fileprovider
