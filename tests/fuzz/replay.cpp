// SPDX-License-Identifier: MIT
// Replays corpus folders through a fuzz target without libFuzzer: every regular file of each
// folder named on the command line (in name order) is given to LLVMFuzzerTestOneInput once.
// Fails when a folder holds no file, so a corpus that went missing does not pass silently.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstring>
#include <memory>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS-FOLDER...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const QDir folder(QFile::decodeName(argv[i]));
        const QStringList names = folder.entryList(QDir::Files, QDir::Name);
        if (names.isEmpty()) {
            std::fprintf(stderr, "replay: no input in %s\n", argv[i]);
            return 1;
        }
        for (const QString& name : names) {
            QFile file(folder.filePath(name));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "replay: cannot read %s\n", qPrintable(file.fileName()));
                return 1;
            }
            const QByteArray input = file.readAll();
            // A buffer of exactly the input's size, so reading past its end is caught as it
            // would be under libFuzzer.
            const std::unique_ptr<uint8_t[]> copy(new uint8_t[size_t(input.size())]);
            std::memcpy(copy.get(), input.constData(), size_t(input.size()));
            LLVMFuzzerTestOneInput(copy.get(), size_t(input.size()));
        }
        std::printf("replay: %d inputs from %s\n", int(names.size()), argv[i]);
    }
    return 0;
}
