// SPDX-License-Identifier: MIT
// The example host's request lines, as they arrive on its standard input: the input is the
// whole stream. A host wired from a fixed configuration (the greeter plug-in loaded from a
// scratch folder) reads it through its own notifier and event loop, with standard input and
// output pointed at in-memory files for the duration of the input.
//
// Checked on every input: each line that is not blank gets exactly one line out, and every
// line out is a JSON object.
#include "hostfixture.h"

#include "Host.h"

#include <QCoreApplication>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Points `fd` at a fresh in-memory file holding `content` for the object's lifetime.
class Redirect
{
public:
    Redirect(int fd, const QByteArray& content)
        : fd(fd)
        , saved(::dup(fd))
        , file(::memfd_create("zanfuzz", 0))
    {
        zanfuzz::require(saved >= 0 && file >= 0, "cannot redirect a standard stream");
        zanfuzz::require(writeAll(file, content) && ::lseek(file, 0, SEEK_SET) == 0, "cannot fill a stream");
        zanfuzz::require(::dup2(file, fd) == fd, "cannot redirect a standard stream");
    }
    ~Redirect()
    {
        ::dup2(saved, fd);
        ::close(saved);
        ::close(file);
    }
    QByteArray content() const
    {
        QByteArray all;
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(file, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, int(n));
            at += n;
        }
        return all;
    }

private:
    const int fd;
    const int saved;
    const int file;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zanfuzz::ensureApplication();
    const zanfuzz::ProcessState keep;
    const zanfuzz::Scratch scratch({{QStringLiteral(GREETER_V1), QStringLiteral("greeter")}});
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));

    QByteArray written;
    {
        Host host(zanfuzz::greeterHostConfiguration(scratch.path()));
        zanfuzz::require(host.wire(), "the host could not be wired");
        Redirect in(STDIN_FILENO, input);
        Redirect out(STDOUT_FILENO, QByteArray());
        host.serveStandardInput();
        // A regular file is always readable: each pass of the loop reads one chunk (or hands
        // on lines that waited for room under the host's bound), until the end of the input
        // is met and every line is under way.
        while (!host.standardInputDone())
            QCoreApplication::processEvents();
        host.shutdown();
        written = out.content();
    }
    zanfuzz::settle();

    zanfuzz::requireAnswers(written, zanfuzz::requestLines(input, false));
    return 0;
}
