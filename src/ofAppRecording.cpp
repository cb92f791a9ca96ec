// ofApp's recordings: a stream opened at /START (or at once) with the recorders attached to it,
// its rotation through the files, and its end at /STOP.
#include "ofApp.h"

#include "ofAppRunner.h"
#include "ofLog.h"

void ofApp::attachToRecorders(const std::shared_ptr<ThreadedStream>& target)
{
    if (!recorders)
        return;
    for (std::int32_t k = 0; k < recorderCount; ++k)
        recorders[k].setStream(target);
}

void ofApp::startRecording()
{
    if (stream)
        stopRecording();
    const std::uint64_t take = takes ? takes->claim(startTag, TakeLine::wallClock()) : 0;
    startTag = 0;
    stream = std::make_shared<ThreadedStream>(dataFolder, rawCapture);
    stream->useRawIpLink(ipv6);
    if (rotationLimits.any()) {
        rotation = std::make_unique<StreamRotation>(rotationLimits, rotationParties());
        rotation->prepare(*stream);
    }
    // Attached first: the recorders push as soon as open makes it ready, before any line says so.
    recorderStream = StreamRotation::recorderReference(stream);
    attachToRecorders(recorderStream);
    stream->open();
    // From now on the recorders push the take's datagrams, those held since its /START first.
    if (takes)
        takes->attach(take);
    // Only once every file of the recording exists; a failure has said why it does not.
    if (stream->created())
        ofStderrLine("zentrel: recording to " + ThreadedStream::shownPath(stream->folder(), stream->filename));
    // At start-up the recorders come after the first stream; setup begins the rotation then.
    if (recorders)
        beginRotation();
}

StreamRotation::Parties ofApp::rotationParties()
{
    const bool raw = rawCapture;
    const bool rawIp = ipv6;
    return {[raw, rawIp](const std::string& folder) {
                auto next = std::make_shared<ThreadedStream>(folder, raw);
                next->useRawIpLink(rawIp);
                return next;
            },
        [this](const std::shared_ptr<ThreadedStream>& target) { attachToRecorders(target); }, nullptr};
}

void ofApp::beginRotation()
{
    if (!rotation)
        return;
    // A stream that takes nothing stays as it is until /STOP or the end.
    if (!stream->isThreadRunning())
        rotation.reset();
    else
        rotation->begin(stream, std::move(recorderStream));
}

void ofApp::endRotation()
{
    if (!rotation)
        return;
    // Null when the rotation never began: the first stream is still ours.
    if (std::shared_ptr<ThreadedStream> current = rotation->finish())
        stream = std::move(current);
    if (rotation->failed())
        ofSetExitStatus(1);
}

void ofApp::stopRecording()
{
    if (!stream)
        return;
    settleTake();
    endRotation();
    status.clear();
    closeStream();
    attachToRecorders(nullptr);
    reportClosed(*stream);
    // A receive thread still inside push holds its own reference; the last one releases the stream.
    stream.reset();
    recorderStream.reset();
    rotation.reset();
}

void ofApp::closeStream()
{
    stream->close();
    // A recording that lost records ends the process with status 1, after the orderly shutdown.
    if (stream->failed())
        ofSetExitStatus(1);
}
