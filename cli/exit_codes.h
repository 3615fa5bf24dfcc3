// Exit statuses and the one place where error messages are written.
//
// The statuses are the ones 7-Zip's users know: 0 success, 1 warning (the
// work was done but something was skipped or matched nothing), 2 error,
// 7 bad command line, 8 out of memory.
#pragma once

#include <string>

#include "kestrun/archive.h"

namespace kestrun::cli {

constexpr int kExitOk = 0;
constexpr int kExitWarning = 1;
constexpr int kExitError = 2;
constexpr int kExitUsage = 7;
constexpr int kExitNoMemory = 8;

// The worse of two statuses (out of memory over bad command line over error
// over warning over success).
int WorseStatus(int a, int b);

// The exit status a library failure deserves.
int StatusFor(Failure failure);

// The reason of a failure in words: the system's (strerror of
// error.system_error) when the library kept one, else the library's
// FailureText ("failed" when no reason was recorded).
const char* ReasonText(const ErrorInfo& error);

// Describes the last failure of ctx for a message about `subject` (usually
// the archive path): the reason, and the file or entry concerned when the
// library named one that is not the subject itself.
std::string DescribeFailure(const ErrorInfo& error, const std::string& subject);

// Writes "kestrun: SUBJECT: WHAT" (or "kestrun: WHAT" when subject is empty)
// to stderr, first clearing a progress line if one is drawn.
void Complain(const std::string& subject, const std::string& what);

// Hook used by Complain to clear the progress line before writing.
void SetMessageHook(void (*before_message)());

}  // namespace kestrun::cli
