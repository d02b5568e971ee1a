#include "host/update_outcome_record.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/posix_file.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace kelvara {
namespace {

constexpr std::size_t kMaxRecordBytes = 16 * 1024;
constexpr std::size_t kOutcomeIdLength = 32;

/// At most `kMaxRecordBytes` + 1 bytes of a regular file, opened without following a link and
/// without waiting for a writer; none when it cannot be opened or is no regular file.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& file) {
    const detail::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() <= kMaxRecordBytes) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

} // namespace

bool isUpdateOutcomeId(std::string_view text) {
    return text.size() == kOutcomeIdLength && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string newUpdateOutcomeId() {
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

void writeUpdateOutcomeRecord(const std::filesystem::path& file, const UpdateOutcomeRecord& record) {
    std::error_code error;
    if (std::filesystem::create_directory(file.parent_path(), error)) {
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755), error);
    }
    const Json value{{"id", record.id},
                     {"user", record.user},
                     {"version", record.version},
                     {"result", record.result},
                     {"text", record.text}};
    writeFileAtomically(file, dumpPretty(value) + "\n", 0644, ModeUse::exact);
}

std::optional<UpdateOutcomeRecord> readUpdateOutcomeRecord(const std::filesystem::path& file) {
    const auto text = readSmallRegularFile(file);
    if (!text || text->size() > kMaxRecordBytes) {
        return std::nullopt;
    }
    try {
        const Json value = parseJson(*text, file.string());
        UpdateOutcomeRecord record{.id = value.at("id").get<std::string>(),
                                   .user = value.at("user").get<uid_t>(),
                                   .version = value.at("version").get<std::string>(),
                                   .result = value.at("result").get<int>(),
                                   .text = value.at("text").get<std::string>()};
        if (!isUpdateOutcomeId(record.id) || record.text.empty()) {
            return std::nullopt;
        }
        return record;
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

} // namespace kelvara
