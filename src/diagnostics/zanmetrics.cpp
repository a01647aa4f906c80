// SPDX-License-Identifier: MIT
#include "zanmetrics_p.h"

#include "zanprocess_p.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QStringList>

namespace {

using Labels = QList<QPair<QString, QString>>;

// A label value as the format quotes it: backslash, double quote and line feed escaped.
QString escaped(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        // Only the prefix is added here; the character itself follows from the else branch below.
        // A line feed is not matched by this test, so it gets a single backslash, from its own
        // replacement. The three characters a"b become a\"b.
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            out += QLatin1Char('\\');
        if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

// Fifteen digits hold every count below 10^15 exactly and print the bands' bounds plainly.
QString number(double value)
{
    // The 'g' format drops trailing zeros and turns to an exponent for very small or large values:
    // 0.00025 stays as it is, 0.00005 is written 5e-05 and 10^15 is written 1e+15.
    return QString::number(value, 'g', 15);
}

// One family: its HELP and TYPE lines, then its samples, added to the text as one block when
// it goes, so that families whose samples are made together are not interleaved.
class Family
{
public:
    // The two header lines are made at once, so a family that gets no sample still appears in the
    // text. The three values go through one arg() call, which fills both uses of %1 and does not
    // look for place markers inside the help text.
    Family(QString* text, const char* name, const char* type, const char* help)
        : text(text)
        , name(QLatin1String(name))
        , lines(QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                    .arg(this->name, QLatin1String(help), QLatin1String(type)))
    {}
    // The text must outlive the family, and nothing shows in it before this runs. Copying is
    // disabled because each copy would append the block again.
    ~Family() { *text += lines; }
    Q_DISABLE_COPY(Family)

    void sample(const Labels& labels, double value, const char* suffix = "")
    {
        // The suffix goes on the sample's name only: a histogram's samples end in _bucket, _sum
        // and _count while its HELP and TYPE lines carry the bare name.
        lines += name + QLatin1String(suffix);
        if (!labels.isEmpty()) {
            QStringList pairs;
            // Only values are escaped, as the label names are literals in this file. A sample with
            // two labels reads like name{kind="job-pool",pool="a"} 3.
            for (const auto& label : labels)
                pairs.append(label.first + QLatin1String("=\"") + escaped(label.second) + QLatin1Char('"'));
            lines += QLatin1Char('{') + pairs.join(QLatin1Char(',')) + QLatin1Char('}');
        }
        lines += QLatin1Char(' ') + number(value) + QLatin1Char('\n');
    }

private:
    QString* const text;
    // Must stay declared before lines, whose initialiser reads it: members are initialised in
    // order of declaration.
    const QString name;
    QString lines;
};

QJsonArray listOf(const QJsonObject& status, const char* key)
{
    // A missing member, or one that is no array, gives an empty list, so the caller's loop does
    // not run and its families show their headers alone.
    return status.value(QLatin1String(key)).toArray();
}

void processMetrics(QString* text, double uptimeSeconds)
{
    // This unnamed family is destroyed at the end of the statement, so its block is in the text
    // before the next one is made.
    Family(text, "zanbase_uptime_seconds", "gauge", "Seconds since the services were wired.")
        .sample({}, uptimeSeconds);
    const ZanProcessFigures figures = zanProcessFigures();
    const struct
    {
        const char* name;
        const char* help;
        qint64 value;
    } known[] = {
        {"zanbase_resident_memory_bytes", "Resident memory of the process.", figures.residentBytes},
        {"zanbase_open_files", "Open file descriptors of the process.", figures.openFiles},
        {"zanbase_threads", "Threads of the process.", figures.threads},
    };
    for (const auto& figure : known) {
        // A negative figure leaves its family out altogether, header included, whereas 0 is
        // reported as a value.
        if (figure.value >= 0)
            Family(text, figure.name, "gauge", figure.help).sample({}, double(figure.value));
    }
}

// The latency bands of one address as a cumulative histogram in seconds.
void latencySamples(Family& family, const QString& address, const QJsonObject& latency)
{
    // Bounds are the upper edges of the bands, and the last band has none, so counts is expected
    // to hold one entry more than bounds. With bounds 1000000 and 10000000 and counts 5, 3, 1 the
    // buckets are 5 for le="0.001", 8 for le="0.01" and 9 for le="+Inf".
    const QJsonArray bounds = latency.value(QStringLiteral("bounds-ns")).toArray();
    const QJsonArray counts = latency.value(QStringLiteral("counts")).toArray();
    double cumulative = 0;
    for (int band = 0; band < counts.size(); ++band) {
        cumulative += counts.at(band).toDouble();
        const QString le =
            band < bounds.size() ? number(bounds.at(band).toDouble() / 1e9) : QStringLiteral("+Inf");
        family.sample({{QStringLiteral("address"), address}, {QStringLiteral("le"), le}}, cumulative,
                      "_bucket");
    }
    // Without bands the address still gets its +Inf bucket, at 0, to agree with the count of 0
    // written below.
    if (counts.isEmpty())
        family.sample({{QStringLiteral("address"), address}, {QStringLiteral("le"), QStringLiteral("+Inf")}},
                      0, "_bucket");
    family.sample({{QStringLiteral("address"), address}},
                  latency.value(QStringLiteral("sum-ns")).toDouble() / 1e9, "_sum");
    // Taken from the bands, not from the served and failed counts, so that it equals the last
    // bucket as a histogram requires.
    family.sample({{QStringLiteral("address"), address}}, cumulative, "_count");
}

void busMetrics(QString* text, const QJsonObject& bus)
{
    // Written as they go, the last made first.
    Family latency(text, "zanbase_bus_request_duration_seconds", "histogram",
                   "How long the subscribers of a bus address took to answer.");
    Family failures(text, "zanbase_bus_request_failures_total", "counter",
                    "Requests to a bus address that its subscriber did not serve.");
    Family requests(text, "zanbase_bus_requests_total", "counter",
                    "Requests to a bus address, served or failed.");
    for (const QJsonValue& value : listOf(bus, "addresses")) {
        const QJsonObject entry = value.toObject();
        const QString address = entry.value(QStringLiteral("address")).toString();
        const double failed = entry.value(QStringLiteral("failed")).toDouble();
        // The status counts served and failed apart: 7 served and 2 failed give 9 requests here
        // and 2 failures below.
        requests.sample({{QStringLiteral("address"), address}},
                        entry.value(QStringLiteral("served")).toDouble() + failed);
        failures.sample({{QStringLiteral("address"), address}}, failed);
        latencySamples(latency, address, entry.value(QStringLiteral("latency")).toObject());
    }
}

void pluginMetrics(QString* text, const QJsonObject& loader)
{
    const QJsonArray plugins = listOf(loader, "plugins");
    // These families all live until the function returns and are then written in reverse order,
    // the failed loads first and this one last.
    Family loaded(text, "zanbase_plugin_versions_loaded", "gauge", "Versions of a plug-in family loaded.");
    Family retired(text, "zanbase_plugin_retired_versions", "gauge",
                   "Versions of a plug-in family no longer serving that are still mapped.");
    Family serving(text, "zanbase_plugin_serving", "gauge",
                   "1 for the version of a plug-in family that serves.");
    Family loads(text, "zanbase_plugin_loads_total", "counter",
                 "Files of a plug-in family loaded (the first version and every deploy after it).");
    Family failed(text, "zanbase_plugin_failed_loads_total", "counter",
                  "Loads of a plug-in family that failed or that the trust checks refused.");
    for (const QJsonValue& value : plugins) {
        const QJsonObject plugin = value.toObject();
        const QString family = plugin.value(QStringLiteral("library")).toString();
        const QJsonArray versions = plugin.value(QStringLiteral("versions")).toArray();
        // A version entry without a true "current" counts as not serving: three versions of which
        // one is current give 3 loaded and 2 retired.
        int notServing = 0;
        for (const QJsonValue& version : versions)
            notServing += version.toObject().value(QStringLiteral("current")).toBool() ? 0 : 1;
        loaded.sample({{QStringLiteral("family"), family}}, versions.size());
        loads.sample({{QStringLiteral("family"), family}}, plugin.value(QStringLiteral("loads")).toDouble());
        failed.sample({{QStringLiteral("family"), family}},
                      plugin.value(QStringLiteral("failed-loads")).toDouble());
        retired.sample({{QStringLiteral("family"), family}}, notServing);
        // Here "current" is the serving version's name, unlike the flag of the same key in each
        // version entry. When it is no string the family has no serving sample at all, rather than
        // one of 0.
        const QJsonValue current = plugin.value(QStringLiteral("current"));
        if (current.isString())
            serving.sample(
                {{QStringLiteral("family"), family}, {QStringLiteral("version"), current.toString()}}, 1);
    }
}

// Thread pools and job pools alike, told apart by the label "kind".
void poolMetrics(QString* text, const QJsonObject& pools)
{
    Family queued(text, "zanbase_pool_queued_jobs", "gauge", "Jobs waiting for a thread of a pool.");
    Family active(text, "zanbase_pool_active_threads", "gauge", "Threads of a pool running a job now.");
    Family maximum(text, "zanbase_pool_max_threads", "gauge", "Most threads a pool runs at once.");
    for (const char* kind : {"thread-pools", "job-pools"}) {
        for (const QJsonValue& value : listOf(pools, kind)) {
            const QJsonObject pool = value.toObject();
            // Cutting the last letter makes the label singular: "thread-pools" becomes
            // "thread-pool".
            const Labels labels{{QStringLiteral("kind"), QLatin1String(kind).chopped(1)},
                                {QStringLiteral("pool"), pool.value(QStringLiteral("name")).toString()}};
            // A pool whose status gives no number here gets no sample, since 0 would read as a
            // pool that can run nothing. The two counts below fall back to 0 instead.
            if (pool.value(QStringLiteral("maximum")).isDouble())
                maximum.sample(labels, pool.value(QStringLiteral("maximum")).toDouble());
            active.sample(labels, pool.value(QStringLiteral("active")).toDouble());
            queued.sample(labels, pool.value(QStringLiteral("queued")).toDouble());
        }
    }
}

// Per activity (named, and numbered in the scheduler's list, as names may repeat) whether it
// runs, and how late a waiting one is: the seconds since its next run was due.
void schedulerMetrics(QString* text, const QJsonObject& scheduler)
{
    Family late(text, "zanbase_scheduler_activity_lateness_seconds", "gauge",
                "Seconds a waiting activity is past its next run; 0 when it is not late.");
    Family running(text, "zanbase_scheduler_activity_running", "gauge", "1 while a scheduled activity runs.");
    Family runs(text, "zanbase_scheduler_activity_runs_total", "counter", "Runs a scheduled activity began.");
    Family failures(text, "zanbase_scheduler_activity_failures_total", "counter",
                    "Runs of a scheduled activity that threw (which ends the activity).");
    // Read once, so the lateness of all activities is measured against the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    int index = 0;
    for (const QJsonValue& value : listOf(scheduler, "activities")) {
        const QJsonObject activity = value.toObject();
        // The index is the place in the list as it stands now, so an activity's label changes when
        // one before it leaves the list.
        const Labels labels{{QStringLiteral("activity"), activity.value(QStringLiteral("name")).toString()},
                            {QStringLiteral("index"), QString::number(index++)}};
        const QString state = activity.value(QStringLiteral("state")).toString();
        running.sample(labels, state == QLatin1String("running") ? 1 : 0);
        runs.sample(labels, activity.value(QStringLiteral("runs")).toDouble());
        failures.sample(labels, activity.value(QStringLiteral("failures")).toDouble());
        const QDateTime due =
            QDateTime::fromString(activity.value(QStringLiteral("next-run")).toString(), Qt::ISODateWithMs);
        // The difference is positive once the due time has passed: due at 12:00:00.000 and seen at
        // 12:00:02.500 gives 2500 ms, written as 2.5. A next run still ahead gives a negative
        // number, which the next line turns into 0. A missing or unreadable time, or any state but
        // "waiting", also gives 0.
        const qint64 pastMs = state == QLatin1String("waiting") && due.isValid() ? due.msecsTo(now) : 0;
        late.sample(labels, pastMs > 0 ? double(pastMs) / 1000 : 0);
    }
}

void clusterMetrics(QString* text, const QJsonObject& cluster)
{
    // The status is empty when no bridge is bound or its status could not be read. The family is
    // then left out entirely, so that a process without a cluster does not look like one that lost
    // its connection.
    if (cluster.isEmpty())
        return;
    Family(text, "zanbase_cluster_connected", "gauge", "1 while the cluster bridge is connected.")
        .sample({{QStringLiteral("node"), cluster.value(QStringLiteral("node")).toString()}},
                cluster.value(QStringLiteral("connected")).toBool() ? 1 : 0);
}

} // namespace

QString zanMetricsText(const ZanMetricsInput& input)
{
    // Each helper appends to this one string, and its families are gone by the time it returns, so
    // the blocks follow the order of the calls.
    QString text;
    processMetrics(&text, input.uptimeSeconds);
    busMetrics(&text, input.bus);
    pluginMetrics(&text, input.loader);
    poolMetrics(&text, input.pools);
    schedulerMetrics(&text, input.scheduler);
    clusterMetrics(&text, input.cluster);
    return text;
}
