/*
 * Turns a stored exception into an errno and an optional message. It rethrows the exception and
 * catches it by type, most specific first.
 */
#include "ToviFiles/Mount/Failure.hpp"

#include "Platform/FileProvider/Error.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace tovi::fileprovider {

namespace {

// Provider-domain codes not listed here become EIO.
int errnoOfProviderCode(int code) {
    switch (code) {
    case Error::filenameCollision:
        return EEXIST;
    case Error::serverUnreachable:
        return EHOSTDOWN;
    case Error::noSuchItem:
        return ENOENT;
    case Error::deletionRejected:
    case Error::excludedFromSync:
        return EPERM;
    case Error::directoryNotEmpty:
        return ENOTEMPTY;
    default:
        return EIO;
    }
}

} // namespace

Failure Failure::of(std::exception_ptr error) {
    if (!error) {
        // No exception gives error 0 and an empty message.
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& providerError) {
        // Provider errors map by their code. Of the Cocoa errors, only these two get their own
        // errno; every other error of this type becomes EIO with its description.
        if (providerError.domain() == Error::providerDomain) {
            return {errnoOfProviderCode(providerError.code()), providerError.localizedDescription()};
        }
        if (providerError.is(Error::cocoaDomain, Error::fileWriteNoPermission)) {
            return {EPERM, providerError.localizedDescription()};
        }
        if (providerError.is(Error::cocoaDomain, Error::featureUnsupported)) {
            return {EOPNOTSUPP, {}};
        }
        return {EIO, providerError.localizedDescription()};
    } catch (const std::system_error& systemError) {
        const int code = systemError.code().value();
        // A code of zero or below becomes EIO. A platform error carries no message.
        return {code > 0 ? code : EIO, {}};
    } catch (const std::bad_alloc&) {
        return {ENOMEM, {}};
    } catch (const std::exception& other) {
        return {EIO, other.what()};
    } catch (...) {
        return {EIO, {}};
    }
}

} // namespace tovi::fileprovider
