// SPDX-License-Identifier: MIT
// Only trusted plug-in files run: owners and modes of the files and folders on their way, and
// detached signatures made by the signing tool operators use. Each refusal is one warning, is
// listed by the loader's status, and leaves the current version serving.
#include "support/messagecapture.h"
#include "support/restorers.h"
#include "support/wiring.h"

#include "minisigner.h"

#include <zanbase/ZanContext.h>
#include <zanbase/ZanDbus.h>
#include <zanbase/ZanDefaultDbus.h>
#include <zanbase/ZanDefaultLoader.h>
#include <zanbase/ZanDefaultLogger.h>
#include <zanbase/ZanDiagnostics.h>
#include <zanbase/ZanLoader.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// What is wrong on the way of the second version.
enum class Fault
{
    HotDeployOpenToAll,    // hot-deploy folder 0777, no sticky bit
    DeployedGroupWritable, // deployed folder 0775, of a group with others in it
    PrivateGroupWritable,  // deployed folder 0775, of its owner's private group: accepted
    ParentOpenToAll,       // the folder above both 0777
    FileOfAnotherUser,     // the dropped file owned by uid 65534
    LinkIntoOpenFolder,    // a deployed link to a file in a folder 0777
    StickyFolder,          // hot-deploy folder 01777: accepted when root owns it
    ChecksOff              // hot-deploy folder 0777 with "strict-modes": false
};
Q_DECLARE_METATYPE(Fault)

// What is done to a signature (or its file) before the drop.
enum class Change
{
    None,
    Legacy, // signed over the file's bytes, not their hash
    NoSignature,
    SignatureOfAnotherFile,
    TamperedFile,
    TamperedComment,
    Truncated
};
Q_DECLARE_METATYPE(Change)

class tst_ZanTrust : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        log.reset(new MessageCapture);
        wiring.reset(new Wiring);
        host.context = nullptr;
        root.reset(new QTemporaryDir);
        QVERIFY(root->isValid());
        for (const char* folder : {"deployed", "hot", "staging", "open", "keys"})
            QVERIFY(QDir(root->path()).mkdir(QLatin1String(folder)));
        QVERIFY(setMode(path("open"), 0777));
        libraryPaths.emplace();
        QCoreApplication::setLibraryPaths(QStringList());
    }
    void cleanup()
    {
        diagnostics.reset();
        wiring.reset();
        log.reset();
        libraryPaths.reset();
        // Modes a case changed would keep the temporary folder from being removed by others.
        ::chmod(QFile::encodeName(root->path()).constData(), 0700);
        root.reset();
    }

    void modes_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("culprit"); // the path the refusal names, under the test's folder
        QTest::addColumn<QString>("mode");    // its mode in the refusal; empty when it loads
        QTest::newRow("hot-deploy folder 0777") << Fault::HotDeployOpenToAll << "hot"
                                                << "0777";
        QTest::newRow("deployed folder group-writable") << Fault::DeployedGroupWritable << "deployed"
                                                        << "0775";
        QTest::newRow("group-writable, the owner's private group") << Fault::PrivateGroupWritable << ""
                                                                   << "";
        QTest::newRow("parent folder writable by others") << Fault::ParentOpenToAll << ""
                                                          << "0777";
        QTest::newRow("file of another user") << Fault::FileOfAnotherUser << "hot/foo.dll"
                                              << "0644";
        QTest::newRow("link into a folder others write") << Fault::LinkIntoOpenFolder << "open"
                                                         << "0777";
        // Owned by root, as /tmp: accepted. Owned by an ordinary user running the test: refused.
        QTest::newRow("sticky folder")
            << Fault::StickyFolder << "hot" << (geteuid() == 0 ? QString() : QStringLiteral("1777"));
        QTest::newRow("checks off") << Fault::ChecksOff << ""
                                    << "";
    }
    void modes()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, culprit);
        QFETCH(QString, mode);
        if (fault == Fault::FileOfAnotherUser && geteuid() != 0)
            QSKIP("giving a file to another user takes root");
        if (fault == Fault::PrivateGroupWritable && !hasPrivateGroup())
            QSKIP("the user running the test has no private group");
        const bool checksOff = fault == Fault::ChecksOff;
        QVERIFY(place(QStringLiteral(VERSIONED_V1), path("deployed/foo.dll")));
        start(checksOff ? QJsonObject{{QStringLiteral("strict-modes"), false}} : QJsonObject(), QJsonValue());
        QCOMPARE(answer(), QStringLiteral("v1"));
        QCOMPARE(log->lines().filter(QStringLiteral("strict-modes is off")).size(), checksOff ? 1 : 0);

        const QString refused = makeFault(fault);
        if (mode.isEmpty()) {
            QTRY_COMPARE(answer(), QStringLiteral("v2"));
            QVERIFY(warnings().filter(QStringLiteral("refused")).isEmpty());
            return;
        }
        const QString culpritPath = culprit.isEmpty() ? root->path() : path(culprit);
        const QRegularExpression line(
            QStringLiteral(
                "^warning: refused %1: the %2 %3 is owned by uid %4 and gid \\d+ with mode %5; required: ")
                .arg(QRegularExpression::escape(refused),
                     culprit.endsWith(QLatin1String(".dll")) ? QStringLiteral("file")
                                                             : QStringLiteral("folder"),
                     QRegularExpression::escape(culpritPath))
                .arg(fault == Fault::FileOfAnotherUser ? 65534 : geteuid())
                .arg(mode));
        QTRY_COMPARE(warnings().filter(QStringLiteral("refused")).size(), 1);
        QVERIFY2(line.match(warnings().first()).hasMatch(), qPrintable(warnings().first()));
        QCOMPARE(refusedFiles(), QStringList(refused));
        // Not tried again while nothing about it changes: another change of the folder.
        const int looks = log->lines().filter(QStringLiteral("hot-deploy folder changed")).size();
        QFile note(path("hot/note.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.close();
        QTRY_VERIFY(log->lines().filter(QStringLiteral("hot-deploy folder changed")).size() > looks);
        QCOMPARE(warnings().size(), 1);
        QCOMPARE(answer(), QStringLiteral("v1"));
    }

    // A value that cannot be read is named once at the start; what it guards fails closed.
    void unreadableSettings_data()
    {
        QTest::addColumn<QJsonObject>("loader");
        QTest::addColumn<QJsonValue>("trust");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("loads"); // whether the unsigned foo.dll loads
        const QJsonObject none;
        QTest::newRow("strict-modes a string")
            << QJsonObject{{QStringLiteral("strict-modes"), QStringLiteral("no")}} << QJsonValue()
            << "Can't parse loader strict-modes (true or false required): the checks stay on" << true;
        QTest::newRow("require-signature a string")
            << none << QJsonValue(QJsonObject{{QStringLiteral("require-signature"), QStringLiteral("yes")}})
            << "Can't parse trust require-signature" << false;
        QTest::newRow("trust an array")
            << none << QJsonValue(QJsonArray{true}) << "Can't parse trust require-signature" << false;
        QTest::newRow("keys a string")
            << none << QJsonValue(QJsonObject{{QStringLiteral("keys"), QStringLiteral("RWQ")}})
            << "Can't parse trust keys (json array required): no key is trusted" << true;
        QTest::newRow("a key that is none")
            << none
            << QJsonValue(QJsonObject{{QStringLiteral("keys"), QJsonArray{QStringLiteral("RWQnotakey")}},
                                      {QStringLiteral("require-signature"), true}})
            << "Can't parse trust key RWQnotakey (a public key line required): it is left out" << false;
    }
    void unreadableSettings()
    {
        QFETCH(QJsonObject, loader);
        QFETCH(QJsonValue, trust);
        QFETCH(QString, warning);
        QFETCH(bool, loads);
        QVERIFY(place(QStringLiteral(VERSIONED_V1), path("deployed/foo.dll")));
        start(loader, trust);
        QCOMPARE(warnings().filter(warning).size(), 1);
        QCOMPARE(answer(), loads ? QStringLiteral("v1") : QString());
        QCOMPARE(refusedFiles().size(), loads ? 0 : 1);
    }

    void signatures_data()
    {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("signatureLast");
        QTest::addColumn<QString>("reason"); // empty: it loads
        QTest::newRow("valid, signature dropped before the file") << "first" << Change::None << false << "";
        QTest::newRow("valid, not prehashed") << "first" << Change::Legacy << false << "";
        QTest::newRow("wrong key") << "stranger" << Change::None << false << "which is not a trusted key";
        QTest::newRow("no signature file") << "first" << Change::NoSignature << false << "no signature file";
        QTest::newRow("signature of another file")
            << "first" << Change::SignatureOfAnotherFile << false << "the signature does not match the file";
        QTest::newRow("tampered file")
            << "first" << Change::TamperedFile << false << "the signature does not match the file";
        QTest::newRow("tampered trusted comment") << "first" << Change::TamperedComment << false
                                                  << "the trusted comment of the signature was changed";
        QTest::newRow("truncated signature")
            << "first" << Change::Truncated << false << "is truncated or damaged";
        QTest::newRow("signature dropped after the file") << "first" << Change::None << true << "";
        QTest::newRow("two keys, signed with the second") << "second" << Change::None << false << "";
    }
    void signatures()
    {
        QFETCH(QString, signer);
        QFETCH(Change, change);
        QFETCH(bool, signatureLast);
        QFETCH(QString, reason);
        if (Minisigner::tool().isEmpty())
            QSKIP("the signing tool minisign is not installed");
        const Minisigner signing(path("keys"));
        const QJsonArray keys{signing.makeKey(QStringLiteral("first")),
                              signing.makeKey(QStringLiteral("second"))};
        QVERIFY(!signing.makeKey(QStringLiteral("stranger")).isEmpty());
        QVERIFY(!keys.at(0).toString().isEmpty() && !keys.at(1).toString().isEmpty());
        QVERIFY(place(QStringLiteral(VERSIONED_V1), path("deployed/foo.dll")));
        QVERIFY(signing.sign(QStringLiteral("first"), path("deployed/foo.dll")));
        start(QJsonObject(),
              QJsonObject{{QStringLiteral("keys"), keys}, {QStringLiteral("require-signature"), true}});
        QCOMPARE(answer(), QStringLiteral("v1"));
        QCOMPARE(log->linesStartingWith(QStringLiteral("[1] loaded: foo (signed with the key ")).size(), 1);

        const QString staged = path("staging/foo.dll");
        QVERIFY(place(QStringLiteral(VERSIONED_V2), staged));
        QVERIFY(prepareSignature(signing, signer, change, staged));
        const int looks = log->lines().filter(QStringLiteral("hot-deploy folder changed")).size();
        if (!signatureLast && change != Change::NoSignature)
            QVERIFY(QFile::rename(staged + QLatin1String(".minisig"), path("hot/foo.dll.minisig")));
        QVERIFY(QFile::rename(staged, path("hot/foo.dll")));
        if (signatureLast) {
            // The file was seen alone, and waits for its signature.
            QTRY_VERIFY(log->lines().filter(QStringLiteral("hot-deploy folder changed")).size() > looks);
            QVERIFY(QFile::rename(staged + QLatin1String(".minisig"), path("hot/foo.dll.minisig")));
        }
        if (reason.isEmpty()) {
            QTRY_COMPARE(answer(), QStringLiteral("v2"));
            verifyTrustedComment();
            QVERIFY(warnings().isEmpty());
            return;
        }
        QTRY_COMPARE(warnings().size(), 1);
        QVERIFY2(warnings().first().startsWith(QStringLiteral("warning: refused ")) &&
                     warnings().first().contains(reason),
                 qPrintable(warnings().first()));
        QCOMPARE(refusedFiles().size(), 1);
        QCOMPARE(answer(), QStringLiteral("v1"));
    }

private:
    QString path(const char* name) const { return root->filePath(QLatin1String(name)); }
    QString path(const QString& name) const { return root->filePath(name); }
    // A copy with the modes an installer gives, whatever the build's umask made of its source.
    static bool place(const QString& from, const QString& to)
    {
        QFile::remove(to);
        return QFile::copy(from, to) && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner |
                                                                      QFile::ReadGroup | QFile::ReadOther);
    }
    // Whether the user running the test has a group of its own name, its primary group, with
    // no other member (as root has, where nobody else is in the group root).
    static bool hasPrivateGroup()
    {
        const struct passwd* user = ::getpwuid(geteuid());
        const QByteArray name = user ? QByteArray(user->pw_name) : QByteArray();
        const struct group* group = user ? ::getgrgid(user->pw_gid) : nullptr;
        if (!group || name != group->gr_name)
            return false;
        for (char** member = group->gr_mem; *member; ++member) {
            if (name != *member)
                return false;
        }
        return true;
    }
    static bool setMode(const QString& path, mode_t mode)
    {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }
    // Wires configuration, logger and loader: the deployed folder with foo.dll loaded, the
    // hot-deploy folder, and `loader` and `trust` added to their sections.
    void start(QJsonObject loader, const QJsonValue& trust)
    {
        loader.insert(QStringLiteral("deployed"), path("deployed"));
        loader.insert(QStringLiteral("hot-deploy"), path("hot"));
        loader.insert(QStringLiteral("load-list"), QJsonArray{QStringLiteral("foo")});
        QJsonObject configuration{{QStringLiteral("loader"), loader},
                                  {QStringLiteral("logger"), debugLogger(3)}};
        if (!trust.isUndefined() && !trust.isNull())
            configuration.insert(QStringLiteral("trust"), trust);
        wiring->makeConfig(configuration);
        wiring->make(ZanDefaultLogger::TypeName);
        wiring->make(ZanDefaultDbus::TypeName);
        QVERIFY(wiring->make(ZanDefaultLoader::TypeName));
        wiring->inject(&host);
        diagnostics = ZanDiagnostics::create(wiring->emitter, QStringLiteral("trust"));
        QVERIFY(diagnostics);
    }
    // Makes the fault and offers the second version where it meets it; the file refused.
    QString makeFault(Fault fault)
    {
        switch (fault) {
        case Fault::HotDeployOpenToAll:
        case Fault::ChecksOff:
            setMode(path("hot"), 0777);
            break;
        case Fault::DeployedGroupWritable:
            // A group of others (for the user 65534 its own group already is one).
            if (::chown(QFile::encodeName(path("deployed")).constData(), uid_t(-1), 65534) != 0)
                qWarning("chown failed");
            setMode(path("deployed"), 0775);
            break;
        case Fault::PrivateGroupWritable:
            setMode(path("deployed"), 0775);
            break;
        case Fault::ParentOpenToAll:
            setMode(root->path(), 0777);
            break;
        case Fault::StickyFolder:
            setMode(path("hot"), 01777);
            break;
        case Fault::LinkIntoOpenFolder:
            // Hot deploy leaves links alone: the link is loaded by name.
            place(QStringLiteral(VERSIONED_V2), path("open/bar.dll"));
            QFile::link(path("open/bar.dll"), path("deployed/bar.dll"));
            ZanLoader::load(host.loader, QStringLiteral("bar"));
            return path("deployed/bar.dll");
        case Fault::FileOfAnotherUser:
            place(QStringLiteral(VERSIONED_V2), path("staging/foo.dll"));
            if (::chown(QFile::encodeName(path("staging/foo.dll")).constData(), 65534, 65534) != 0)
                qWarning("chown failed");
            QFile::rename(path("staging/foo.dll"), path("hot/foo.dll"));
            return path("hot/foo.dll");
        }
        place(QStringLiteral(VERSIONED_V2), path("staging/foo.dll"));
        QFile::rename(path("staging/foo.dll"), path("hot/foo.dll"));
        return path("hot/foo.dll");
    }
    // Signs the staged file as the case says, beside it.
    bool prepareSignature(const Minisigner& signing, const QString& signer, Change change,
                          const QString& staged)
    {
        const QString signature = staged + QLatin1String(".minisig");
        if (change == Change::NoSignature)
            return true;
        if (change == Change::SignatureOfAnotherFile) {
            const QString other = path("staging/other.dll");
            return place(QStringLiteral(PLAIN_ROOT), other) && signing.sign(signer, other, signature);
        }
        if (!signing.sign(signer, staged, QString(), QString(), change == Change::Legacy))
            return false;
        const bool untouched = change == Change::None || change == Change::Legacy;
        QFile file(change == Change::TamperedFile ? staged : signature);
        if (untouched || !file.open(QIODevice::ReadWrite))
            return untouched;
        QByteArray bytes = file.readAll();
        if (change == Change::TamperedFile)
            bytes.append('x');
        else if (change == Change::TamperedComment)
            bytes.replace("trusted comment: ", "trusted comment: changed ");
        else
            bytes.truncate(bytes.size() / 2);
        file.resize(0);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }
    // The new version's load line and status show the trusted comment the tool wrote.
    void verifyTrustedComment()
    {
        const QStringList lines = log->linesStartingWith(QStringLiteral("[1] loaded: foo."));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QLatin1String("file:foo.dll")), qPrintable(lines.first()));
        const QJsonArray families = plugins().value(QLatin1String("plugins")).toArray();
        QCOMPARE(families.size(), 1);
        const QJsonArray versions = families.at(0).toObject().value(QLatin1String("versions")).toArray();
        // The current version: retired files still mapped may follow it in the list.
        QJsonObject signature;
        for (const QJsonValue& version : versions) {
            if (version.toObject().value(QLatin1String("current")).toBool())
                signature = version.toObject().value(QLatin1String("signature")).toObject();
        }
        QVERIFY(signature.value(QLatin1String("trusted-comment"))
                    .toString()
                    .contains(QLatin1String("file:foo.dll")));
        QCOMPARE(signature.value(QLatin1String("key")).toString().size(), 16);
    }
    QStringList warnings() const { return log->linesStartingWith(QStringLiteral("warning:")); }
    // What an operator sees at //zanbase/plugins.
    QJsonObject plugins()
    {
        QJsonObject request;
        QJsonObject reply;
        if (!ZanDbus::invoke(host.dbus, QUrl(QStringLiteral("//zanbase/plugins")), &request, &reply))
            return QJsonObject();
        return reply;
    }
    // The files //zanbase/plugins lists as refused, each with a reason.
    QStringList refusedFiles()
    {
        QStringList files;
        const QJsonArray refused = plugins().value(QLatin1String("refused")).toArray();
        for (const QJsonValue& entry : refused) {
            if (!entry.toObject().value(QLatin1String("reason")).toString().isEmpty())
                files.append(entry.toObject().value(QLatin1String("file")).toString());
        }
        return files;
    }
    // The version serving now; empty when none does.
    QString answer()
    {
        QVariant value;
        return ZanContext::load(host.context, value) ? value.toString() : QString();
    }

    QSharedPointer<ZanDiagnostics> diagnostics;
    std::unique_ptr<MessageCapture> log;
    std::unique_ptr<Wiring> wiring;
    ServiceClient host;
    QScopedPointer<QTemporaryDir> root;
    std::optional<RestoreLibraryPaths> libraryPaths;
};

QTEST_GUILESS_MAIN(tst_ZanTrust)
#include "tst_zantrust.moc"
