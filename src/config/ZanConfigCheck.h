// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QJsonObject>
#include <QString>
#include <QVector>

/**
 * The one description of every configuration key the library's services read, and the check
 * of a configuration against it, for a host that wants to tell its operator what is wrong.
 *
 * The services themselves never call it: each reads its own section as it always has, and a
 * host that does not ask sees no new line. A host calls check() with the document it gives
 * the configuration service, adding the descriptions of its own keys, and writes each finding
 * where its operator looks. A configuration that is fine gives no finding.
 *
 * Members whose key begins with "#" are comments, anywhere in the document: no reader takes
 * them, so they are never findings.
 *
 * Stateless: every function may be called from any thread at once. Relative folder names are
 * resolved against the application's folder, as the loader does, so check() needs the
 * QCoreApplication to exist when a folder is checked.
 *
 * @code
 * QString error;
 * const QJsonObject configuration = ZanConfigCheck::parse(file.readAll(), &error);
 * if (!error.isEmpty())
 *     qCritical("%s: %s", qPrintable(file.fileName()), qPrintable(error));
 * for (const ZanConfigCheck::Finding& finding : ZanConfigCheck::check(configuration, myKeys))
 *     qWarning("%s", qPrintable(finding.message));
 * @endcode
 */
class ZANBASE_EXPORT ZanConfigCheck
{
public:
    /** What a key's value must be; each kind is one test of the value. */
    enum Kind
    {
        Object,   ///< a JSON object (a section, or a group of keys in one)
        Number,   ///< any JSON number
        Text,     ///< a string
        Name,     ///< a string of letters, digits, '-' and '_'
        Folder,   ///< a string naming a folder that exists
        Array,    ///< an array, whose entries are described under "NAME[]"
        Whole,    ///< a whole number from 0 to the largest int
        Positive, ///< a whole number from 1 to the largest int
        Flag,     ///< true or false
        Time,     ///< a string "hh:mm:ss"
        BusUrl,   ///< a string naming a bus URL with a host, such as "//greeter/tick"
    };

    /**
     * One key. `name` is the key inside its section: empty for the section itself, "tls.ca"
     * for a key of the object under "tls", "log.*" for every member of "log", "load-list[]" for
     * each entry of the array "load-list" and "schedule[].url" for a key of each of its entries.
     */
    struct Key
    {
        const char* section;  ///< the section: a top-level key of the document
        const char* name;     ///< the key inside the section, as above
        Kind kind;            ///< what its value must be
        const char* expected; ///< what its value must be, in words: "a whole number of milliseconds"
        /// What an absent key gets: JSON text such as 5000 or "deployed", or words; null: nothing.
        const char* fallback;
        /// What a bad value gives, in words; null when the fallback is used. For a Folder: what
        /// a folder that does not exist gives (a value that is no string gets the fallback).
        const char* instead;
        bool live;           ///< whether a running host takes a change of it on reload
        bool required;       ///< whether its object means nothing without it (nor with it empty)
        const char* meaning; ///< what it sets, in words
    };

    /** One thing found wrong. */
    struct Finding
    {
        /** Where: the JSON path, such as "zanhost.schedule[0].period"; empty for the document. */
        QString path;
        /** The whole message, beginning with the path: "loader.load-lst: unknown key; did you
         * mean load-list?". */
        QString message;
    };

    /** The keys the library's services and its cluster bridge plug-in read, section by section. */
    static QVector<Key> keys();

    /**
     * Checks `configuration` against keys() and `hostKeys`: unknown sections and keys (with the
     * nearest known name), values of the wrong type or out of range (what was expected, what
     * was found and what is used instead), required keys that are missing, and folders that do
     * not exist. Empty when the configuration is fine.
     */
    static QVector<Finding> check(const QJsonObject& configuration, const QVector<Key>& hostKeys = {});

    /**
     * Parses configuration text: the JSON object it holds, or an empty object with `*error` set
     * to why there is none ("line 3, column 17: unterminated object", or that the document is
     * not an object). `*error` is cleared on success.
     */
    static QJsonObject parse(const QByteArray& text, QString* error);

    /** A Markdown table of `keys`: section, key, value, default, on a bad value, on reload, meaning. */
    static QString markdownTable(const QVector<Key>& keys);

    /** A short plain list of `keys`, one "section.key  value" line each, for a --help text. */
    static QString summary(const QVector<Key>& keys);
};
