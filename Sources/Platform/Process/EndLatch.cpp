#include "Platform/Process/EndLatch.hpp"

#include "Platform/Process/LineWriter.hpp"

#include <cstdlib>
#include <unistd.h>

namespace tovi::process {

EndLatch::EndLatch()
    : exit_([](int status) { ::_exit(status); }), park_([] {
          for (;;) {
              ::pause();
          }
      }) {}

EndLatch::EndLatch(Exit exit, Park park) : exit_(std::move(exit)), park_(std::move(park)) {}

void EndLatch::end(int status) {
    finish(status, nullptr, {});
}

void EndLatch::end(int status, LineWriter& writer, std::string_view line) {
    finish(status, &writer, line);
}

void EndLatch::finish(int status, LineWriter* writer, std::string_view line) {
    if (!ended_.exchange(true, std::memory_order_acq_rel)) {
        if (writer != nullptr) {
            // Other threads may still be writing lines through the same writer; none may follow this one.
            writer->writeThen(line, [&] { exit_(status); });
        } else {
            exit_(status);
        }
    } else {
        park_();
    }
    // Neither may return; if an injected one does, the process must still not go on.
    std::abort();
}

} // namespace tovi::process
