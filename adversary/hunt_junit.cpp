// The layout follows the schema CI systems share (Jenkins, GitLab and the
// others read the one Ant's JUnit task wrote): <testsuites> around one
// <testsuite> with its counts, time, timestamp and hostname, <properties>
// first, and <system-out> and <system-err> last.
#include "adversary/hunt_junit.h"

#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Output past the first MiB of the file is left out of the report; read_output always allocates
// the full cap.
constexpr size_t MAX_OUTPUT = 1 << 20;  // of the command's output, in the report

const xmlChar* x(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

// Text that XML 1.0 can hold: control bytes other than tab, newline and
// return become '?', and so does every byte above ASCII when the text is
// not valid UTF-8 (a command may print anything).
void make_xml_text(char* text)
{
    // The whole string is checked once, before the loop. So one bad sequence anywhere turns every
    // byte above 0x7f into '?', valid characters included. The text is changed in place, which is
    // why callers pass copies.
    const bool utf8 = xmlCheckUTF8(reinterpret_cast<const unsigned char*>(text)) != 0;
    for (char* p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f || (!utf8 && c >= 0x80))
            *p = '?';
    }
}

// Up to MAX_OUTPUT bytes of a file, NUL-terminated (NULs become '?'); null
// when it cannot be read.
char* read_output(const char* path)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return nullptr;
    auto* text = static_cast<char*>(malloc(MAX_OUTPUT + 1));
    if (text != nullptr) {
        const size_t n = fread(text, 1, MAX_OUTPUT, f);
        for (size_t i = 0; i < n; i++)
            if (text[i] == '\0')
                text[i] = '?';
        // n is at most MAX_OUTPUT, so the extra byte always holds the terminator. A read error
        // partway gives what was read, not null.
        text[n] = '\0';
    }
    fclose(f);
    return text;
}

bool attr(xmlTextWriterPtr w, const char* name, const char* value)
{
    return xmlTextWriterWriteAttribute(w, x(name), x(value)) >= 0;
}

bool attr_seconds(xmlTextWriterPtr w, const char* name, int64_t us)
{
    char text[32];
    // Whole seconds, then six digits of microseconds: 1234567 gives "1.234567" and 5000 gives
    // "0.005000".
    snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, us / 1000000, us % 1000000);
    return attr(w, name, text);
}

bool attr_count(xmlTextWriterPtr w, const char* name, size_t n)
{
    char text[24];
    snprintf(text, sizeof text, "%zu", n);
    return attr(w, name, text);
}

bool property(xmlTextWriterPtr w, const char* name, const char* value)
{
    return xmlTextWriterStartElement(w, x("property")) >= 0 && attr(w, "name", name) &&
           attr(w, "value", value) && xmlTextWriterEndElement(w) >= 0;
}

// A null text gives an empty element. The full end tag writes it as an open and close pair rather
// than a self-closing tag.
bool text_element(xmlTextWriterPtr w, const char* name, char* text)
{
    if (xmlTextWriterStartElement(w, x(name)) < 0)
        return false;
    if (text != nullptr) {
        make_xml_text(text);
        if (xmlTextWriterWriteString(w, x(text)) < 0)
            return false;
    }
    return xmlTextWriterFullEndElement(w) >= 0;
}

bool write_case(xmlTextWriterPtr w, const JunitReport* r, const JunitCase* c)
{
    // 64 bytes hold the longest name: a ten-digit run and a twenty-digit seed.
    char name[64];
    if (r->seeded)
        snprintf(name, sizeof name, "run %u (seed %" PRIu64 ")", c->run, c->seed);
    else
        snprintf(name, sizeof name, "run %u", c->run);
    if (xmlTextWriterStartElement(w, x("testcase")) < 0 || !attr(w, "name", name) ||
        !attr(w, "classname", "adversary.hunt") || !attr_seconds(w, "time", c->took_us))
        return false;
    if (c->failed) {
        if (xmlTextWriterStartElement(w, x("failure")) < 0)
            return false;
        // Every failed case gets the report's one failure message, text and output file. They are
        // copied because make_xml_text rewrites in place and the report's strings are const.
        char* message = strdup(r->failure_message != nullptr ? r->failure_message : "failed");
        char* text = strdup(r->failure_text != nullptr ? r->failure_text : "");
        bool ok = message != nullptr && text != nullptr;
        if (ok) {
            make_xml_text(message);
            make_xml_text(text);
            ok = attr(w, "message", message) &&
                 attr(w, "type", c->timed_out ? "timed out" : "failed") &&
                 xmlTextWriterWriteString(w, x(text)) >= 0 && xmlTextWriterEndElement(w) >= 0;
        }
        free(message);
        free(text);
        // Output is read only for a failed case, and both copies are freed before the early
        // return, so a writer error leaks nothing.
        char* out = r->command_out_path != nullptr ? read_output(r->command_out_path) : nullptr;
        ok = ok && text_element(w, "system-out", out);
        free(out);
        if (!ok)
            return false;
    }
    return xmlTextWriterEndElement(w) >= 0;
}

bool write_all(xmlTextWriterPtr w, const JunitReport* r)
{
    // The same count goes on both testsuites and testsuite; errors and skipped are always 0.
    size_t failures = 0;
    for (size_t i = 0; i < r->count; i++)
        failures += r->cases[i].failed ? 1 : 0;
    char stamp[32];
    struct tm utc {};
    // The timestamp is UTC with no zone suffix; if conversion fails, the epoch is written rather
    // than omitting the attribute.
    if (gmtime_r(&r->started, &utc) == nullptr ||
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        snprintf(stamp, sizeof stamp, "1970-01-01T00:00:00");
    char host[256] = "localhost";
    // gethostname need not terminate a truncated name, so the last byte is reserved and set to NUL
    // afterwards. A failing or empty name falls back to "localhost".
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        snprintf(host, sizeof host, "localhost");
    host[sizeof host - 1] = '\0';
    char seed[24];
    snprintf(seed, sizeof seed, "%" PRIu64, r->seed);
    // Copies for the same in-place rewriting; if either strdup fails, ok is false and nothing is
    // written.
    char* command = strdup(r->command);
    char* impairments = strdup(r->impairments);
    bool ok = command != nullptr && impairments != nullptr;
    if (ok) {
        make_xml_text(command);
        make_xml_text(impairments);
    }
    ok = ok && xmlTextWriterSetIndent(w, 1) >= 0 &&
         xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) >= 0 &&
         xmlTextWriterStartElement(w, x("testsuites")) >= 0 && attr(w, "name", "adversary hunt") &&
         attr_count(w, "tests", r->count) && attr_count(w, "failures", failures) &&
         attr(w, "errors", "0") && attr_seconds(w, "time", r->took_us) &&
         xmlTextWriterStartElement(w, x("testsuite")) >= 0 && attr(w, "name", "adversary hunt") &&
         attr_count(w, "tests", r->count) && attr_count(w, "failures", failures) &&
         attr(w, "errors", "0") && attr(w, "skipped", "0") && attr_seconds(w, "time", r->took_us) &&
         attr(w, "timestamp", stamp) && attr(w, "hostname", host) &&
         xmlTextWriterStartElement(w, x("properties")) >= 0 &&
         (!r->seeded || property(w, "seed", seed)) && property(w, "command", command) &&
         property(w, "impairments", impairments) && xmlTextWriterEndElement(w) >= 0;
    free(command);
    free(impairments);
    // Stops at the first case that fails to write, leaving ok false.
    for (size_t i = 0; ok && i < r->count; i++)
        ok = write_case(w, r, &r->cases[i]);
    // The suite-level system-out and system-err stay empty; the two end calls close testsuite and
    // then testsuites.
    return ok && text_element(w, "system-out", nullptr) && text_element(w, "system-err", nullptr) &&
           xmlTextWriterEndElement(w) >= 0 && xmlTextWriterEndElement(w) >= 0 &&
           xmlTextWriterEndDocument(w) >= 0;
}

}  // namespace

bool junit_write(const char* path, const JunitReport* report, char* error, size_t error_size)
{
    // Cleared so a nonzero errno afterwards comes from a failing system call; zero means libxml2
    // failed on its own.
    errno = 0;
    xmlTextWriterPtr w = xmlNewTextWriterFilename(path, 0);
    if (w == nullptr) {
        snprintf(error, error_size, "cannot write %s: %s", path,
                 errno != 0 ? strerror(errno) : "libxml2 cannot open it");
        return false;
    }
    bool ok = write_all(w, report);
    // Saved before the flush and free, whose calls could change errno.
    const int e = errno;
    // Freeing the writer flushes and closes the file; a failure there
    // (a full disk) shows only in the flush before it.
    ok = xmlTextWriterFlush(w) >= 0 && ok;
    xmlFreeTextWriter(w);
    // A failed report is removed rather than left half-written.
    if (!ok) {
        snprintf(error, error_size, "cannot write %s: %s", path,
                 e != 0 ? strerror(e) : "libxml2 could not write it");
        (void)unlink(path);
    }
    return ok;
}
