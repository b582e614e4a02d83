#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace Service {

// An HTTP/1.1 answer's head as it came off the wire.
struct AnswerHead
{
    // How the body's end is known.
    enum class Framing {
        None, // no body: a 1xx, 204 or 304
        Length, // Content-Length bytes
        Chunked, // Transfer-Encoding: chunked
        UntilClose, // whatever comes until the server closes the connection
    };

    int status = 0;
    QByteArray reason;
    // In the order they came, names as sent; a folded line joins the field
    // before it.
    QList<QPair<QByteArray, QByteArray>> fields;
    Framing framing = Framing::UntilClose;
    qint64 length = -1; // for Framing::Length
    // True when the connection may carry another request after this body.
    bool keepAlive = false;

    // The first field of that name (case-insensitive), or nothing.
    QByteArray field(const QByteArray &name) const;
};

// True when name may be a field's name (a token: no blank, no colon, no
// control character), in an answer or a request.
bool isFieldName(const QByteArray &name);

// The most a head may take; a longer one is refused, not buffered.
constexpr qsizetype maxAnswerHeadBytes = 64 * 1024;

enum class HeadRead {
    NeedMore, // the head is not all there yet
    Done, // head holds it; used says how many bytes of the buffer it took
    Bad, // no HTTP/1.x head, or one whose body's end cannot be known safely
};

// The most fields a head may have: a hostile head of thousands of short
// fields would cost the main thread dearly to join and hand over.
constexpr int maxAnswerFields = 1000;

// Reads the head at the start of buffer, the answer to a GET. A 1xx interim
// answer comes back as Done with status below 200: the caller drops used bytes
// and reads the real head after it. searchedUpTo is how much of buffer an
// earlier call already found no head's end in (a head that trickles in is then
// not looked through again and again); NeedMore sets it.
HeadRead readAnswerHead(const QByteArray &buffer, AnswerHead &head, qsizetype &used,
                        qsizetype *searchedUpTo = nullptr);

// Takes a chunked body apart as it comes: what feed() is given, less the chunk
// sizes, extensions and trailer, is appended to body.
class ChunkReader
{
public:
    enum class State { More, Ended, Bad };

    // Consumes all of bytes unless the body ended or broke within them; used
    // says how many it took (bytes after the end belong to no answer).
    State feed(const char *bytes, qsizetype size, QByteArray &body, qsizetype &used);
    State state() const { return m_state; }

private:
    enum class Step { SizeLine, Data, DataEnd, Trailer };

    Step m_step = Step::SizeLine;
    State m_state = State::More;
    QByteArray m_line; // a size or trailer line not yet whole
    qint64 m_left = 0; // of the chunk's data
    qsizetype m_trailerBytes = 0;
};

} // namespace Service
