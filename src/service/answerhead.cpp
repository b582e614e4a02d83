#include "service/answerhead.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Service {

namespace {

// A chunk size or trailer line longer than this is no honest server's.
constexpr qsizetype maxChunkLineBytes = 4096;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmedBlanks(const QByteArray &text)
{
    qsizetype first = 0, end = text.size();
    while (first < end && isBlank(text.at(first)))
        ++first;
    while (end > first && isBlank(text.at(end - 1)))
        --end;
    return text.mid(first, end - first);
}

// The comma-separated items of every field of that name, trimmed and lowered.
QList<QByteArray> listOf(const AnswerHead &head, const QByteArray &name)
{
    QList<QByteArray> items;
    for (const auto &field : head.fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &item : field.second.split(','))
            items << trimmedBlanks(item).toLower();
    }
    return items;
}

bool allDigits(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The line up to its LF, without the LF and a CR before it.
QByteArray lineOf(const QByteArray &buffer, qsizetype from, qsizetype lf)
{
    qsizetype end = lf;
    if (end > from && buffer.at(end - 1) == '\r')
        --end;
    return buffer.mid(from, end - from);
}

bool readStatusLine(const QByteArray &line, AnswerHead &head, bool &http10)
{
    // "HTTP/1.1 200 OK"; the reason may be empty or missing.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || line.at(8) != ' ')
        return false;
    const char minor = line.at(7);
    if (minor != '0' && minor != '1')
        return false;
    http10 = minor == '0';
    const QByteArray code = line.mid(9, 3);
    if (!allDigits(code) || (line.size() > 12 && line.at(12) != ' '))
        return false;
    head.status = code.toInt();
    if (head.status < 100)
        return false;
    head.reason = line.size() > 13 ? line.mid(13) : QByteArray();
    return true;
}

// How the body ends; false when its end cannot be known safely (lengths
// that disagree or are no number) or its bytes are packed.
bool readFraming(AnswerHead &head, bool http10)
{
    const QList<QByteArray> connection = listOf(head, "Connection");
    head.keepAlive = http10 ? connection.contains("keep-alive") : !connection.contains("close");
    if (head.status < 200 || head.status == 204 || head.status == 304) {
        head.framing = AnswerHead::Framing::None;
        return true;
    }
    const QList<QByteArray> codings = listOf(head, "Transfer-Encoding");
    const QList<QByteArray> lengths = listOf(head, "Content-Length");
    // A packing coding (gzip and the like) is not undone here: its bytes
    // would be written as the song.
    for (const QByteArray &coding : codings) {
        if (coding != "chunked" && coding != "identity")
            return false;
    }
    if (!codings.isEmpty()) {
        // A length beside a coding is ignored, and the connection not used
        // again: the two could frame the body differently for someone else.
        const bool alsoLength = !lengths.isEmpty();
        if (codings.last() == "chunked") {
            head.framing = AnswerHead::Framing::Chunked;
            head.keepAlive = head.keepAlive && !alsoLength;
        } else {
            head.framing = AnswerHead::Framing::UntilClose;
            head.keepAlive = false;
        }
        return true;
    }
    if (lengths.isEmpty()) {
        head.framing = AnswerHead::Framing::UntilClose;
        head.keepAlive = false;
        return true;
    }
    for (const QByteArray &length : lengths) {
        if (!allDigits(length) || length != lengths.first())
            return false;
    }
    head.framing = AnswerHead::Framing::Length;
    head.length = lengths.first().toLongLong();
    return true;
}

} // namespace

bool isFieldName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c))
            return false;
    }
    return true;
}

QByteArray AnswerHead::field(const QByteArray &name) const
{
    for (const auto &f : fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return f.second;
    }
    return QByteArray();
}

HeadRead readAnswerHead(const QByteArray &buffer, AnswerHead &head, qsizetype &used,
                        qsizetype *searchedUpTo)
{
    // The head ends at the first empty line (CRLF CRLF, or bare LFs); an end
    // may straddle what was searched before by up to two bytes.
    const qsizetype searchFrom = searchedUpTo ? std::max<qsizetype>(0, *searchedUpTo - 3) : 0;
    qsizetype end = -1;
    for (qsizetype lf = buffer.indexOf('\n', searchFrom); lf >= 0 && lf < maxAnswerHeadBytes;
         lf = buffer.indexOf('\n', lf + 1)) {
        const qsizetype next = lf + 1;
        if (next < buffer.size() && buffer.at(next) == '\n') {
            end = next + 1;
            break;
        }
        if (next + 1 < buffer.size() && buffer.at(next) == '\r' && buffer.at(next + 1) == '\n') {
            end = next + 2;
            break;
        }
    }
    if (end < 0) {
        // A head that cannot be an HTTP answer is refused as soon as that shows.
        const qsizetype seen = std::min<qsizetype>(buffer.size(), 7);
        if (buffer.left(seen) != QByteArray("HTTP/1.").left(seen))
            return HeadRead::Bad;
        if (searchedUpTo)
            *searchedUpTo = buffer.size();
        return buffer.size() >= maxAnswerHeadBytes ? HeadRead::Bad : HeadRead::NeedMore;
    }
    if (end > maxAnswerHeadBytes)
        return HeadRead::Bad;

    head = AnswerHead();
    bool http10 = false;
    qsizetype from = 0;
    qsizetype lf = buffer.indexOf('\n');
    if (!readStatusLine(lineOf(buffer, from, lf), head, http10))
        return HeadRead::Bad;
    for (from = lf + 1; from < end; from = lf + 1) {
        lf = buffer.indexOf('\n', from);
        const QByteArray line = lineOf(buffer, from, lf);
        if (line.isEmpty())
            break;
        if (isBlank(line.at(0))) {
            // An old-style folded line continues the field before it.
            if (head.fields.isEmpty())
                return HeadRead::Bad;
            QByteArray &value = head.fields.last().second;
            const QByteArray more = trimmedBlanks(line);
            if (!more.isEmpty())
                value += (value.isEmpty() ? "" : " ") + more;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon);
        if (colon <= 0 || !isFieldName(name) || head.fields.size() >= maxAnswerFields)
            return HeadRead::Bad;
        head.fields.append({name, trimmedBlanks(line.mid(colon + 1))});
    }
    if (!readFraming(head, http10))
        return HeadRead::Bad;
    used = end;
    return HeadRead::Done;
}

ChunkReader::State ChunkReader::feed(const char *bytes, qsizetype size, QByteArray &body,
                                     qsizetype &used)
{
    used = 0;
    while (m_state == State::More && used < size) {
        if (m_step == Step::Data) {
            const qsizetype take = qsizetype(std::min<qint64>(m_left, size - used));
            body.append(bytes + used, take);
            used += take;
            m_left -= take;
            if (m_left == 0)
                m_step = Step::DataEnd;
            continue;
        }
        // The other steps read lines.
        const char *lf = static_cast<const char *>(std::memchr(bytes + used, '\n', size - used));
        const qsizetype upTo = lf ? qsizetype(lf - bytes) : size;
        m_line.append(bytes + used, upTo - used);
        used = lf ? upTo + 1 : size;
        if (m_line.size() > maxChunkLineBytes) {
            m_state = State::Bad;
            break;
        }
        if (!lf)
            break;
        if (m_line.endsWith('\r'))
            m_line.chop(1);
        QByteArray line;
        line.swap(m_line);
        switch (m_step) {
        case Step::SizeLine: {
            // Hex digits, then maybe ";extensions", which mean nothing here.
            const qsizetype semicolon = line.indexOf(';');
            const QByteArray digits = trimmedBlanks(semicolon < 0 ? line : line.left(semicolon));
            bool ok = digits.size() <= 15 && !digits.isEmpty();
            for (const char c : digits)
                ok = ok && std::isxdigit(static_cast<unsigned char>(c));
            if (!ok) {
                m_state = State::Bad;
                break;
            }
            m_left = digits.toLongLong(nullptr, 16);
            m_step = m_left > 0 ? Step::Data : Step::Trailer;
            break;
        }
        case Step::DataEnd:
            if (!line.isEmpty())
                m_state = State::Bad;
            m_step = Step::SizeLine;
            break;
        case Step::Trailer:
            // Trailer fields are read past; an empty line ends the body.
            m_trailerBytes += line.size() + 1;
            if (line.isEmpty())
                m_state = State::Ended;
            else if (m_trailerBytes > maxAnswerHeadBytes)
                m_state = State::Bad;
            break;
        case Step::Data:
            break;
        }
    }
    return m_state;
}

} // namespace Service
