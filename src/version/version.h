#pragma once

// Build values, fixed when the executable is configured.
namespace qmhub::version {

extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildDate;

}  // namespace qmhub::version
