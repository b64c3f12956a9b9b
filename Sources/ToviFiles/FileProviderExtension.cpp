/*
 * Implements the system's replicated file provider extension on one DeviceState: lookups,
 * downloads, creations, modifications, deletions, enumerators and thumbnails. Most requests go to
 * state_->perform as a work closure and an answer closure that gets the result or an
 * exception_ptr; reads of the index happen inside onQueue. Downloads and thumbnails first resolve
 * device paths through perform, then do the slow transfer on state.transfers(). A download looks
 * its item up again through perform before answering. Modifications report as still pending only
 * the fields modify does not apply.
 */
#include "ToviFiles/FileProviderExtension.hpp"

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/Error.hpp"
#include "ToviAdapters/Files/Locations.hpp"
#include "ToviCore/Files/Domain/DevicePath.hpp"
#include "ToviCore/Shared/Ports/IdentifierSource.hpp"
#include "ToviFiles/Enumerators.hpp"

#include <cmath>
#include <limits>

namespace tovi::files {

namespace {

using ChangeCompletion = fileprovider::ReplicatedExtension::ChangeCompletion;
using fileprovider::Error;
using fileprovider::ItemFields;
using fileprovider::ItemIdentifier;
using fileprovider::Progress;

// The root has no device path. Like an identifier the index does not know, it throws notFound.
std::string pathOf(DeviceState& state, const ItemIdentifier& identifier) {
    auto path = identifier == ItemIdentifier::rootContainer()
                    ? std::nullopt
                    : state.onQueue([&] { return state.index().path(identifier.rawValue); });
    if (!path) {
        throw FinderDeviceError::notFound();
    }
    return *path;
}

// The completion of a create or a modify: the item, the fields still to be applied, and never a new fetch.
auto changeAnswer(ChangeCompletion completion, ItemFields stillPending) {
    // On error, the completion gets a null item and no pending fields. Otherwise it gets the
    // recorded item and the fields the caller said remain.
    return [completion = std::move(completion), stillPending](std::optional<DeviceState::ItemPointer> item,
                                                              std::exception_ptr error) {
        if (error) {
            completion(nullptr, ItemFields(), false, error);
        } else {
            completion(*item, stillPending, false, nullptr);
        }
    };
}

// The phone removes a folder with everything in it; without the recursive option only an empty one may go.
// Removals that protection refuses are left to delete_, which refuses them without asking the phone.
void refuseFolderWithContents(DeviceState& state, const ItemIdentifier& identifier) {
    // The root, unknown items and refused removals return without throwing, so delete_ gives its
    // own answer for them.
    if (identifier == ItemIdentifier::rootContainer()) {
        return;
    }
    std::optional<bool> isFolder;
    const auto path = state.onQueue([&]() -> std::optional<std::string> {
        auto found = state.index().path(identifier.rawValue);
        if (!found || state.refusesRemoval(*found)) {
            return std::nullopt;
        }
        const auto& folders = state.index().folders();
        // Whether the item is a folder is taken from the parent's cached listing when the entry is
        // there. Otherwise the phone is asked by stat off the queue.
        if (auto listing = folders.find(DevicePath::parent(*found)); listing != folders.end()) {
            if (const DeviceIndex::Entry* entry = listing->second.find(DevicePath::lastComponent(*found))) {
                isFolder = entry->isFolder;
            }
        }
        return found;
    });
    if (!path) {
        return;
    }
    if (!isFolder) {
        isFolder = state.device().stat(*path).kind == DeviceFile::Kind::folder;
    }
    // Only folders are listed. A folder with any child fails with directoryNotEmpty before delete_
    // runs.
    if (*isFolder && !state.device().list(*path).empty()) {
        throw Error::provider(Error::directoryNotEmpty);
    }
}

} // namespace

FileProviderExtension::FileProviderExtension(fileprovider::Domain domain)
    : FileProviderExtension(std::move(domain), DeviceState::Setup{}) {}

FileProviderExtension::FileProviderExtension(fileprovider::Domain domain, DeviceState::Setup setup)
    : domain_(std::move(domain)),
      state_(std::make_unique<DeviceState>(domain_.identifier, domain_.displayName, std::move(setup))) {}

// Writes the index so that what was learned survives the extension being torn down.
void FileProviderExtension::invalidate() {
    state_->save();
}

std::shared_ptr<Progress> FileProviderExtension::item(const ItemIdentifier& identifier,
                                                      ItemCompletion completion) {
    // A failed lookup passes a null item along with the error.
    return state_->perform(
        [completion](std::optional<DeviceState::ItemPointer> item, std::exception_ptr error) {
            completion(item ? *item : nullptr, error);
        },
        [identifier](DeviceState& state) { return state.item(identifier); });
}

std::shared_ptr<Progress> FileProviderExtension::fetchContents(const ItemIdentifier& identifier,
                                                               std::optional<fileprovider::ItemVersion>,
                                                               ContentsCompletion completion) {
    // One unit for the whole download, completed only after the item lookup succeeds.
    auto progress = Progress::make(1);
    DeviceState& state = *state_;
    // Every failure path answers with no file and no item.
    const auto answered = [completion](std::exception_ptr error) {
        completion(std::nullopt, nullptr, error);
    };
    state.perform(
        [&state, domain = domain_, identifier, progress, completion,
         answered](std::optional<std::string> path, std::exception_ptr error) {
            if (error) {
                answered(error);
                return;
            }
            // The transfer runs on transfers() rather than the state's queue, so index operations
            // are not held up while bytes arrive. The state is captured by reference and must
            // outlive the download.
            state.transfers().async([&state, domain, identifier, progress, completion, answered,
                                     path = *path] {
                // Locations::temporaryDirectory is used when no manager exists for the domain. A
                // manager that exists but fails to give its directory fails the fetch.
                std::filesystem::path folder = Locations::temporaryDirectory();
                if (auto manager = fileprovider::Manager::forDomain(domain)) {
                    try {
                        folder = manager->temporaryDirectoryURL();
                    } catch (...) {
                        answered(std::current_exception());
                        return;
                    }
                }
                // Each download gets a random name, so concurrent fetches of the same item write
                // different files.
                const std::filesystem::path destination = folder / core::IdentifierSource::random().next();
                // Named on the progress, so that the system can read what has arrived while more comes.
                progress->setFileURL(destination);
                try {
                    state.device().download(path, destination, *progress);
                } catch (...) {
                    // Download failures are mapped through providerError before reaching the
                    // system.
                    answered(DeviceState::providerError(std::current_exception()));
                    return;
                }
                // After the download, the item is looked up again, so the answer carries the entry
                // as indexed at that moment. A failed lookup fails the fetch even though the file
                // has arrived.
                state.perform(
                    [destination, progress, completion,
                     answered](std::optional<DeviceState::ItemPointer> item, std::exception_ptr lookupError) {
                        if (lookupError) {
                            answered(lookupError);
                            return;
                        }
                        progress->setCompletedUnitCount(progress->totalUnitCount());
                        completion(destination, *item, nullptr);
                    },
                    [identifier](DeviceState& working) { return working.item(identifier); });
            });
        },
        [identifier](DeviceState& working) { return pathOf(working, identifier); });
    return progress;
}

std::shared_ptr<Progress> FileProviderExtension::createItem(fileprovider::ItemPointer itemTemplate,
                                                            ItemFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fileprovider::CreateItemOptions options,
                                                            ChangeCompletion completion) {
    // Without mayAlreadyExist, create fails with filenameCollision on a path that stat finds.
    const bool mayExist = options.contains(fileprovider::CreateItemOptions::mayAlreadyExist);
    return state_->perform(changeAnswer(std::move(completion), ItemFields()),
                           [itemTemplate, contents, mayExist](DeviceState& state) {
                               return state.create(*itemTemplate, contents, mayExist);
                           });
}

std::shared_ptr<Progress>
FileProviderExtension::modifyItem(fileprovider::ItemPointer item, fileprovider::ItemVersion,
                                  ItemFields changedFields, std::optional<std::filesystem::path> contents,
                                  fileprovider::ModifyItemOptions, ChangeCompletion completion) {
    // modify applies contents, name and parent itself. Any other changed field is handed back as
    // still pending; for example, contents plus one other field leaves just that other field.
    const ItemFields stillPending =
        changedFields.without(ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier);
    return state_->perform(changeAnswer(std::move(completion), stillPending), [item, changedFields,
                                                                               contents](DeviceState& state) {
        // noPermission makes a rename or move onto a protected place fail, unless the item is
        // already there.
        return state.modify(*item, changedFields, contents, DeviceState::OntoFixedFolder::noPermission);
    });
}

std::shared_ptr<Progress> FileProviderExtension::deleteItem(const ItemIdentifier& identifier,
                                                            fileprovider::ItemVersion,
                                                            fileprovider::DeleteItemOptions options,
                                                            fileprovider::ErrorCompletion completion) {
    const bool recursive = options.contains(fileprovider::DeleteItemOptions::recursive);
    return state_->perform([completion](std::exception_ptr error) { completion(error); },
                           [identifier, recursive](DeviceState& state) {
                               // Without the recursive option, a folder with contents is refused
                               // first, because the phone's delete would take everything inside
                               // it.
                               if (!recursive) {
                                   refuseFolderWithContents(state, identifier);
                               }
                               state.delete_(identifier);
                           });
}

std::shared_ptr<fileprovider::Enumerator> FileProviderExtension::enumerator(const ItemIdentifier& container) {
    // The working set and the trash have their own enumerators. Every other identifier, the root
    // included, gets a folder enumerator.
    if (container == ItemIdentifier::workingSet()) {
        return std::make_shared<WorkingSetEnumerator>(*state_);
    }
    if (container == ItemIdentifier::trashContainer()) {
        return std::make_shared<EmptyEnumerator>();
    }
    return std::make_shared<FolderEnumerator>(*state_, container);
}

// A non-finite size gives no pixel count, and then no thumbnail is fetched. Otherwise the larger
// side is rounded up: 120.2 by 80 gives 121.
std::optional<std::int64_t> FileProviderExtension::thumbnailPixels(fileprovider::Size requestedSize) {
    if (!std::isfinite(requestedSize.width) || !std::isfinite(requestedSize.height)) {
        return std::nullopt;
    }
    const double pixels = std::ceil(std::max(requestedSize.width, requestedSize.height));
    constexpr double largest = 9'223'372'036'854'774'784.0; // the largest double below 2^63
    // The clamp keeps the cast within int64, since 2^63 itself does not fit. Negative sizes pass
    // through unchanged.
    return static_cast<std::int64_t>(std::clamp(pixels, -largest, largest));
}

std::shared_ptr<Progress> FileProviderExtension::fetchThumbnails(std::vector<ItemIdentifier> identifiers,
                                                                 fileprovider::Size requestedSize,
                                                                 ThumbnailCompletion perThumbnailCompletion,
                                                                 fileprovider::ErrorCompletion completion) {
    // One unit per requested identifier, added as each one is answered.
    auto progress = Progress::make(static_cast<std::int64_t>(identifiers.size()));
    const auto pixels = thumbnailPixels(requestedSize);
    using Pairs = std::vector<std::pair<ItemIdentifier, std::optional<std::string>>>;
    DeviceState& state = *state_;
    state.perform(
        [&state, progress, pixels, perThumbnailCompletion, completion](std::optional<Pairs> pairs,
                                                                       std::exception_ptr) {
            state.transfers().async(
                [&state, progress, pixels, perThumbnailCompletion, completion, pairs = std::move(*pairs)] {
                    // One after another; a cancelled request stops before the next one.
                    for (const auto& [identifier, path] : pairs) {
                        // After a cancel, later identifiers get no per-thumbnail call, but the
                        // final completion still runs with no error.
                        if (progress->isCancelled()) {
                            break;
                        }
                        std::optional<std::vector<std::byte>> image;
                        // The root, identifiers the index does not know and a missing pixel count
                        // all give no image. These are still reported, one call per identifier.
                        if (path && pixels) {
                            try {
                                image = state.device().thumbnail(*path, *pixels);
                            } catch (...) {
                                // A thumbnail that fails is one that is not there.
                            }
                        }
                        // Each identifier is reported with no error, whether or not an image was
                        // found.
                        perThumbnailCompletion(identifier, std::move(image), nullptr);
                        progress->addCompletedUnitCount(1);
                    }
                    completion(nullptr);
                });
        },
        [identifiers = std::move(identifiers)](DeviceState& working) {
            // All paths are read in one step on the queue, in the order of the identifiers; the
            // root maps to no path.
            return working.onQueue([&] {
                Pairs pairs;
                for (const ItemIdentifier& identifier : identifiers) {
                    pairs.emplace_back(identifier, identifier == ItemIdentifier::rootContainer()
                                                       ? std::nullopt
                                                       : working.index().path(identifier.rawValue));
                }
                return pairs;
            });
        });
    return progress;
}

} // namespace tovi::files
