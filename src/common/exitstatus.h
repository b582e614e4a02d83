#pragma once

namespace Common {

// Exit statuses of the program; a signal ends it with 128 + its number.
enum ExitStatus {
    AllSaved = 0,
    SomeFailed = 1,
    UsageError = 2,
    NotSignedIn = 3,
    NothingHad = 4,
};

} // namespace Common
