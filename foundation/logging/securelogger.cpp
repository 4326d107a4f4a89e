/*
 * Connects the secure log interface to its writer: the constructor hands the folder, size limit
 * and backup count from the options to the writer, and each log call returns the writer's result
 * unchanged.
 */
#include "foundation/logging/securelogger.h"

#include <algorithm>

namespace qvlink::foundation {

namespace {

// The base name of the files of the secure log `name`.
std::string fileBaseName(const std::string& name)
{
    // A '/' left in the name would act as a folder separator in the path.
    std::string result(name);
    std::replace(result.begin(), result.end(), '/', '_');
    return result;
}

}  // namespace

SecureLogger::~SecureLogger() = default;

SecureLoggerImpl::SecureLoggerImpl(const std::string& name, const SecureLoggerOptions& options,
                                   Allocator* allocator)
: d_writer(fileBaseName(name), options.filePath(), options.logFileSize(),
           options.maxNumBackups(), allocator)
{
}

SecureLoggerImpl::~SecureLoggerImpl() = default;

int SecureLoggerImpl::log(int severity, const char* text)
{
    return d_writer.log(severity, text);
}

}  // namespace qvlink::foundation
