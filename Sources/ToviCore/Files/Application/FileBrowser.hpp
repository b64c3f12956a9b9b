#pragma once

#include "ToviCore/Files/Domain/DeviceFile.hpp"
#include "ToviCore/Files/Domain/DevicePlace.hpp"
#include "ToviCore/Files/Ports/DeviceFiles.hpp"
#include "ToviCore/Shared/Ports/Scheduler.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::files {

// The model behind a screen that browses one phone's storage: which phone, place and folder are open, what
// the folder holds, whether a listing runs, how many changes are under way and which problem to show, and
// the user's actions. Every public operation is called on the main queue and returns at once; port calls
// run through the scheduler's background queue and their results come back on the main queue, after which
// `onChange` is called. Only the newest listing and the newest place discovery are ever applied.
//
// Work under way keeps the browser alive, so it is always held by a shared_ptr (make()).
class FileBrowser final : public std::enable_shared_from_this<FileBrowser> {
public:
    enum class Status { idle, loading, unreadable };

    // One step of the path shown above the folder.
    struct Crumb {
        std::string title;
        std::string path;
        friend bool operator==(const Crumb& a, const Crumb& b);
    };

    static std::shared_ptr<FileBrowser> make(std::shared_ptr<DeviceFiles> files,
                                             std::shared_ptr<core::Scheduler> scheduler);

    const std::optional<std::string>& serial() const { return serial_; }
    const std::vector<DevicePlace>& places() const { return places_; }
    const DevicePlace& place() const { return place_; }
    const std::string& folder() const { return folder_; }
    const std::vector<DeviceFile>& entries() const { return entries_; }
    Status status() const { return status_; }
    int busy() const { return busy_; }
    const std::optional<std::string>& problem() const { return problem_; }
    bool showHidden() const { return showHidden_; }
    void setShowHidden(bool show);
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // The entries to show: not hidden (unless showHidden), reachable, folders and links first, each group in
    // Finder's order (numbers by value: file2 before file10).
    std::vector<DeviceFile> visibleEntries() const;
    std::vector<Crumb> crumbs() const;
    bool canGoUp() const;

    // Chooses the phone (absent: none).
    void use(const std::optional<std::string>& device);
    void open(const DevicePlace& place);
    // Enters a folder or a link; a file is ignored.
    void open(const DeviceFile& entry);
    // Opens a folder of the current place.
    void go(const std::string& path);
    void goUp();
    void reload();

    // Downloads into the local folder `to`; `done` gets the local files of those that arrived.
    void download(const std::vector<DeviceFile>& entries, const std::filesystem::path& to,
                  std::function<void(std::vector<std::filesystem::path>)> done = {});
    // Into the open folder.
    void upload(const std::vector<std::filesystem::path>& files);
    void makeFolder(const std::string& named);
    void rename(const DeviceFile& entry, const std::string& to);
    // Named with a trailing underscore because `delete` is a keyword.
    void delete_(const std::vector<DeviceFile>& entries);
    void dismissProblem();

private:
    FileBrowser(std::shared_ptr<DeviceFiles> files, std::shared_ptr<core::Scheduler> scheduler);

    void discoverPlaces(const std::string& serial, long discovery);
    std::optional<std::vector<std::string>> folderNames(const std::string& serial, const std::string& path);
    void perform(std::string failure, bool reload, std::function<bool(const std::string& serial)> work);
    bool inPlace(const std::string& path) const;
    static std::string describe(const std::vector<DeviceFile>& entries);
    void changed();

    std::optional<std::string> serial_;
    std::vector<DevicePlace> places_;
    DevicePlace place_;
    std::string folder_;
    std::vector<DeviceFile> entries_;
    Status status_ = Status::idle;
    int busy_ = 0;
    std::optional<std::string> problem_;
    bool showHidden_ = false;
    std::function<void()> onChange_;
    std::shared_ptr<DeviceFiles> files_;
    std::shared_ptr<core::Scheduler> scheduler_;
    long listing_ = 0;
    long discovery_ = 0;
};

} // namespace tovi::files

template <>
struct std::hash<tovi::files::FileBrowser::Crumb> {
    std::size_t operator()(const tovi::files::FileBrowser::Crumb& crumb) const;
};
