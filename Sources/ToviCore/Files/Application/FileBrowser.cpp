/*
 * Implements the browser model. User actions on the main queue check their input first, then hand
 * port calls to the scheduler's background queue. The results hop back to the main queue, update
 * state and fire onChange. Listings and place discoveries each take a counter value when they
 * start, and a result whose value is no longer the newest is dropped, so quick navigation or a
 * phone switch never shows stale data. Changes (download, upload, new folder, rename, delete) all
 * go through perform, which counts them in busy_, records a failure line as the problem, and then
 * either reloads or only notifies.
 */
#include "ToviCore/Files/Application/FileBrowser.hpp"

#include "ToviCore/Files/Domain/CanonicalText.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviCore/Files/Domain/Hashing.hpp"

#include <algorithm>
#include <unicode/coll.h>

namespace tovi::files {

namespace {

// Finder's order of names: by the user's language, numbers by their value. The C locale's collation is byte
// order (capitals first), which no one browsing files expects, so it gives way to the root collation.
int finderCompare(const std::string& a, const std::string& b) {
    // Built on first use in each thread and kept for that thread's life; if creation fails it
    // stays null, and every call then falls back to canonical byte order.
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale& language = icu::Locale::getDefault();
        // A POSIX variant marks the C/POSIX locale, so the root locale is used in its place.
        const bool posix = std::string_view(language.getVariant()) == "POSIX";
        std::unique_ptr<icu::Collator> made(
            icu::Collator::createInstance(posix ? icu::Locale::getRoot() : language, status));
        if (made) {
            // Numeric collation compares runs of digits by value, so "file2" sorts before
            // "file10".
            made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
        return made;
    }();
    if (!collator) {
        return text::compare(a, b);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compareUTF8(a, b, status);
    // A failed comparison falls back to canonical order instead of using result.
    return U_FAILURE(status) ? text::compare(a, b) : static_cast<int>(result);
}

bool containsPlace(const std::vector<DevicePlace>& places, const DevicePlace& place) {
    return std::ranges::find(places, place) != places.end();
}

std::string quoted(const std::string& name) {
    // Wraps the name in curly double quotes for the problem lines.
    return "\u201C" + name + "\u201D";
}

} // namespace

bool operator==(const FileBrowser::Crumb& a, const FileBrowser::Crumb& b) {
    // Crumbs are equal when both title and path are canonically equivalent, which matches the hash
    // at the end of the file, since that hash works on canonical text.
    return text::equivalent(a.title, b.title) && text::equivalent(a.path, b.path);
}

std::shared_ptr<FileBrowser> FileBrowser::make(std::shared_ptr<DeviceFiles> files,
                                               std::shared_ptr<core::Scheduler> scheduler) {
    // Plain new is needed because the constructor is private, so std::make_shared can't reach it.
    return std::shared_ptr<FileBrowser>(new FileBrowser(std::move(files), std::move(scheduler)));
}

FileBrowser::FileBrowser(std::shared_ptr<DeviceFiles> files, std::shared_ptr<core::Scheduler> scheduler)
    : places_(DevicePlace::defaults()), place_(DevicePlace::download()),
      folder_(DevicePlace::download().path), files_(std::move(files)), scheduler_(std::move(scheduler)) {}

void FileBrowser::changed() {
    if (onChange_) {
        onChange_();
    }
}

void FileBrowser::setShowHidden(bool show) {
    showHidden_ = show;
    changed();
}

std::vector<DeviceFile> FileBrowser::visibleEntries() const {
    std::vector<DeviceFile> visible;
    // Hidden entries are dropped unless showHidden is on; any entry whose path DevicePlace calls
    // unreachable is dropped whatever the setting.
    std::ranges::copy_if(entries_, std::back_inserter(visible), [this](const DeviceFile& entry) {
        return (showHidden_ || !entry.isHidden()) && DevicePlace::isReachable(entry.path);
    });
    // Entries for which isFolder holds come first; the stable sort keeps the listing's own order
    // for names the collator calls equal.
    std::ranges::stable_sort(visible, [](const DeviceFile& a, const DeviceFile& b) {
        if (a.isFolder() != b.isFolder()) {
            return a.isFolder();
        }
        return finderCompare(a.name, b.name) < 0;
    });
    return visible;
}

std::vector<FileBrowser::Crumb> FileBrowser::crumbs() const {
    // The first crumb is always the place itself; each further crumb comes from a component of
    // folder_ past the place's path.
    std::vector<Crumb> crumbs{{place_.title, place_.path}};
    // If folder_ isn't under the place, restAfter gives nothing and only the place crumb is
    // returned.
    const auto rest = text::restAfter(folder_, place_.path);
    std::string_view remaining = rest ? std::string_view(folder_).substr(*rest) : std::string_view();
    while (!remaining.empty()) {
        const std::size_t slash = remaining.find('/');
        const std::string_view component = remaining.substr(0, slash);
        remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
        // Empty components from doubled or trailing slashes are skipped; each crumb's path is the
        // previous crumb's path joined with its component, so DCIM/Camera below the place yields
        // crumbs for DCIM and then Camera.
        if (!component.empty()) {
            crumbs.push_back({std::string(component), DevicePath::join(crumbs.back().path, component)});
        }
    }
    return crumbs;
}

bool FileBrowser::canGoUp() const {
    // Going up stops at the place's root, compared canonically so that a differently normalized
    // spelling of the root still counts as the root.
    return !text::equivalent(folder_, place_.path);
}

void FileBrowser::use(const std::optional<std::string>& device) {
    // Nothing happens when the same phone is chosen again, or no phone again: both absent, or both
    // present and equivalent.
    if (serial_.has_value() == device.has_value() && (!device || text::equivalent(*serial_, *device))) {
        return;
    }
    serial_ = device;
    // Bumping discovery_ makes any discovery still running for the previous phone drop its result.
    ++discovery_;
    places_ = DevicePlace::defaults();
    // Places go back to the defaults until discovery finishes; the open place is kept if it is
    // among them, otherwise the download place is opened.
    place_ = containsPlace(places_, place_) ? place_ : DevicePlace::download();
    // Reopening the place's root starts a fresh listing for the new phone.
    go(place_.path);
    if (serial_) {
        discoverPlaces(*serial_, discovery_);
    }
}

void FileBrowser::discoverPlaces(const std::string& serial, long discovery) {
    // The captured self keeps the browser alive through both hops; both storage roots are listed
    // on the background queue.
    scheduler_->background([self = shared_from_this(), serial, discovery] {
        auto internalNames = self->folderNames(serial, std::string(DevicePlace::internalRoot));
        auto removableNames = self->folderNames(serial, std::string(DevicePlace::removableRoot));
        auto catalogue = DevicePlace::discover(internalNames, removableNames);
        self->scheduler_->main([self, discovery, catalogue = std::move(catalogue)]() mutable {
            // A newer use() call has started its own discovery, so this catalogue belongs to an
            // older phone and is dropped.
            if (self->discovery_ != discovery) {
                return;
            }
            self->places_ = std::move(catalogue);
            // If the open place survives, only the list of places changed; otherwise the download
            // place is opened if the catalogue has it, and if it has neither, place_ stays as it
            // was.
            if (containsPlace(self->places_, self->place_)) {
                self->changed();
            } else if (containsPlace(self->places_, DevicePlace::download())) {
                self->place_ = DevicePlace::download();
                self->go(self->place_.path);
            }
        });
    });
}

std::optional<std::vector<std::string>> FileBrowser::folderNames(const std::string& serial,
                                                                 const std::string& path) {
    // A failed listing gives nothing, which discover receives as absent rather than as an empty
    // folder.
    const auto listed = files_->list(serial, path);
    if (!listed) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const DeviceFile& entry : *listed) {
        // Only the names of folder entries are kept.
        if (entry.isFolder()) {
            names.push_back(entry.name);
        }
    }
    return names;
}

void FileBrowser::open(const DevicePlace& place) {
    // Only a place in the current catalogue can be opened; place_ takes the catalogue's own
    // element.
    const auto found = std::ranges::find(places_, place);
    if (found == places_.end()) {
        return;
    }
    place_ = *found;
    go(place_.path);
}

void FileBrowser::open(const DeviceFile& entry) {
    if (entry.isFolder()) {
        go(entry.path);
    }
}

void FileBrowser::go(const std::string& path) {
    // A path outside the open place, or one that isn't reachable, is ignored, so the browser never
    // leaves its place.
    if (!text::isAtOrBelow(path, place_.path) || !DevicePlace::isReachable(path)) {
        return;
    }
    folder_ = path;
    // The old entries are cleared first so the previous folder's contents aren't shown while the
    // new listing loads.
    entries_.clear();
    reload();
}

void FileBrowser::goUp() {
    if (canGoUp()) {
        go(DevicePath::parent(folder_));
    }
}

void FileBrowser::reload() {
    // Every reload takes a new number, and only the result carrying the newest number is applied.
    const long listing = ++listing_;
    // With no phone the folder is unreadable at once; the counter was still bumped, so any listing
    // in flight is discarded.
    if (!serial_) {
        entries_.clear();
        status_ = Status::unreadable;
        changed();
        return;
    }
    status_ = Status::loading;
    changed();
    scheduler_->background([self = shared_from_this(), serial = *serial_, folder = folder_, listing] {
        auto result = self->files_->list(serial, folder);
        // Checks whether the folder is the path of one of the default places, compared
        // canonically.
        const bool standard = std::ranges::any_of(DevicePlace::defaults(), [&](const DevicePlace& place) {
            return text::equivalent(place.path, folder);
        });
        // A standard folder that the phone lacks is made, once, and listed again.
        if (!result && standard && self->files_->makeFolder(serial, folder)) {
            result = self->files_->list(serial, folder);
        }
        self->scheduler_->main([self, listing, result = std::move(result)]() mutable {
            // A newer reload or navigation has started since, so this result is stale.
            if (self->listing_ != listing) {
                return;
            }
            // A failed listing leaves no entries and the unreadable status.
            self->status_ = result ? Status::idle : Status::unreadable;
            self->entries_ = result ? std::move(*result) : std::vector<DeviceFile>();
            self->changed();
        });
    });
}

void FileBrowser::perform(std::string failure, bool reload,
                          std::function<bool(const std::string& serial)> work) {
    // Without a phone no work starts and busy_ is left alone; the problem is shown instead.
    if (!serial_) {
        problem_ = "No device is connected.";
        changed();
        return;
    }
    // busy_ counts changes in flight; the completion posted below lowers it once on the main queue
    // when its work returns.
    ++busy_;
    // Starting a new change clears the previous problem.
    problem_.reset();
    changed();
    scheduler_->background([self = shared_from_this(), serial = *serial_, failure = std::move(failure),
                            reload, work = std::move(work)] {
        // The work runs on the background queue with the serial captured when it was asked for, so
        // switching phones in the meantime doesn't redirect it.
        const bool ok = work(serial);
        self->scheduler_->main([self, ok, failure, reload] {
            --self->busy_;
            if (!ok) {
                // Only a failure sets problem_; a success leaves any problem set by another change
                // in place.
                self->problem_ = failure;
            }
            // reload calls changed itself, so one notification follows on either branch.
            if (reload) {
                self->reload();
            } else {
                self->changed();
            }
        });
    });
}

std::string FileBrowser::describe(const std::vector<DeviceFile>& entries) {
    // A single entry is named in quotes; any other count, zero included, reads as "N items".
    return entries.size() == 1 ? quoted(entries.front().name) : std::to_string(entries.size()) + " items";
}

bool FileBrowser::inPlace(const std::string& path) const {
    // A path qualifies only if it lies strictly below the place's root, is reachable and isn't
    // protected, so the root itself can never be renamed or deleted.
    if (!text::isAtOrBelow(path, place_.path) || text::equivalent(path, place_.path) ||
        !DevicePlace::isReachable(path) || DevicePlace::isProtected(path)) {
        return false;
    }
    std::string_view rest = path;
    // Rejects any ".." component, which could lead out of the place even though the prefix
    // matches: with place /sdcard, the path /sdcard/../data fails here.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") {
            return false;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

void FileBrowser::download(const std::vector<DeviceFile>& entries, const std::filesystem::path& to,
                           std::function<void(std::vector<std::filesystem::path>)> done) {
    perform("Couldn't download " + describe(entries) + ".", false,
            [self = shared_from_this(), entries, to, done = std::move(done)](const std::string& serial) {
                // all turns false when any entry fails, but the loop goes on so the other entries
                // still arrive.
                bool all = true;
                std::vector<std::filesystem::path> arrived;
                for (const DeviceFile& entry : entries) {
                    // A name that is no single file name would put the local file somewhere else.
                    const bool safe = DevicePath::isValidName(entry.name);
                    if (safe && self->files_->download(serial, entry.path, to)) {
                        arrived.push_back(to / entry.name);
                    } else {
                        all = false;
                    }
                }
                if (done) {
                    // done gets only the arrived paths, and it is posted to the main queue before
                    // perform posts its own completion.
                    self->scheduler_->main([done, arrived = std::move(arrived)] { done(arrived); });
                }
                return all;
            });
}

void FileBrowser::upload(const std::vector<std::filesystem::path>& files) {
    // The failure line names a single file by its file name, and otherwise gives the count.
    const std::string what =
        files.size() == 1 ? files.front().filename().string() : std::to_string(files.size()) + " items";
    perform("Couldn't upload " + what + ".", true,
            [self = shared_from_this(), files, target = folder_](const std::string& serial) {
                bool all = true;
                for (const std::filesystem::path& file : files) {
                    // upload is called for every file, even after a failure, because the call is
                    // evaluated before "&& all".
                    all = self->files_->upload(serial, file, target) && all;
                }
                return all;
            });
}

void FileBrowser::makeFolder(const std::string& named) {
    // Invalid and duplicate names are refused at once with a problem line, without any background
    // call.
    if (!DevicePath::isValidName(named)) {
        problem_ = quoted(named) + " isn't a valid folder name.";
        changed();
        return;
    }
    // The duplicate check looks only at the entries already listed, compared canonically but with
    // case mattering.
    if (std::ranges::any_of(entries_,
                            [&](const DeviceFile& entry) { return text::equivalent(entry.name, named); })) {
        problem_ = quoted(named) + " already exists.";
        changed();
        return;
    }
    perform("Couldn't create " + quoted(named) + ".", true,
            [self = shared_from_this(), path = DevicePath::join(folder_, named)](const std::string& serial) {
                return self->files_->makeFolder(serial, path);
            });
}

void FileBrowser::rename(const DeviceFile& entry, const std::string& to) {
    // Renaming to an equivalent name does nothing.
    if (text::equivalent(to, entry.name)) {
        return;
    }
    if (!DevicePath::isValidName(to)) {
        problem_ = quoted(to) + " isn't a valid name.";
        changed();
        return;
    }
    if (std::ranges::any_of(entries_,
                            [&](const DeviceFile& each) { return text::equivalent(each.name, to); })) {
        problem_ = quoted(to) + " already exists.";
        changed();
        return;
    }
    // The target keeps the entry's parent folder; if the old or the new path isn't inside the
    // place, the rename is dropped without a problem line.
    std::string target = DevicePath::join(DevicePath::parent(entry.path), to);
    if (!inPlace(entry.path) || !inPlace(target)) {
        return;
    }
    perform("Couldn't rename " + quoted(entry.name) + ".", true,
            [self = shared_from_this(), from = entry.path, target = std::move(target)](
                const std::string& serial) { return self->files_->move(serial, from, target); });
}

void FileBrowser::delete_(const std::vector<DeviceFile>& entries) {
    std::vector<std::string> targets;
    for (const DeviceFile& entry : entries) {
        // Entries that fail inPlace are left out, and if none remain nothing happens.
        if (inPlace(entry.path)) {
            targets.push_back(entry.path);
        }
    }
    if (targets.empty()) {
        return;
    }
    // The failure line describes every entry that was asked for, including any left out.
    perform("Couldn't delete " + describe(entries) + ".", true,
            [self = shared_from_this(), targets = std::move(targets)](const std::string& serial) {
                bool all = true;
                for (const std::string& target : targets) {
                    // Each target is tried even after one fails.
                    all = self->files_->delete_(serial, target) && all;
                }
                return all;
            });
}

void FileBrowser::dismissProblem() {
    problem_.reset();
    changed();
}

} // namespace tovi::files

// Hashes title and path with the canonical text hash, so crumbs that are equal under operator==
// hash alike.
std::size_t
std::hash<tovi::files::FileBrowser::Crumb>::operator()(const tovi::files::FileBrowser::Crumb& crumb) const {
    const tovi::files::text::Hash text;
    std::size_t seed = text(crumb.title);
    tovi::files::mixHash(seed, text(crumb.path));
    return seed;
}
