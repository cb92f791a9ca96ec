#pragma once
// The application: settings, the grid of port recorders, the current dump
// stream, the control receiver and the status window.
// Errors in src/: a failure is written to standard error where it is met, in
// the program's own words, and leaves a state the caller reads afterwards
// (DumpFile::good/lastError as errno, ThreadedStream::failed, Zentrel::setupProblem);
// nothing throws, and a bad datagram or setting never stops the program.

#include "LivePrinter.h"
#include "PortGrid.h"
#include "CaptureSummary.h"
#include "StreamRotation.h"
#include "RecordingStatus.h"
#include "CommandLine.h"
#include "ControlReceiver.h"
#include "SourceList.h"
#include "TakeLine.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "ofBaseApp.h"
#include "ofxOscReceiver.h"
#include "UdpForwarder.h"
#include "ofxXmlSettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ofApp : public ofBaseApp {
public:
    void setup() override;
    void update() override;
    void draw() override;
    void exit() override;

    // Begins a new recording into a new dump file; ends the current one first.
    void startRecording();
    // Ends the current recording; only while a stream exists.
    void stopRecording();

    // Reads the settings from configuration.xml and sets the process's memory budget;
    // false when the built-in values apply.
    bool loadSettings();
    // What the status window shows: header lines, then one line per recorder.
    std::string statusText() const;
    // Standard-error lines at exit: the figures of each port that saw anything, then the total;
    // with --filter each ends with the filtered messages.
    void printCaptureSummary();
    // Port of recorder k = i * (skeletonNum + 1) + j: dataPort + 100 * (i + 1) + j, without overflow.
    static std::int64_t recorderPort(std::int32_t dataPort, std::int64_t streamer, std::int64_t skeleton);

    std::int32_t recorderCount = 0;
    std::int32_t controlPort = 0;
    std::int32_t dataPort = 0;
    std::int32_t skeletonNum = 0;
    std::int32_t streamersNum = 0;
    // Where the recordings go: --data, the installed data folder or data/ beside the executable. Before setup.
    std::string dataFolder;
    // Every datagram also into a .pcap beside each dump file: the raw setting, or rawForced.
    bool rawCapture = false;
    // --raw: raw capture whatever configuration.xml says. Before setup.
    bool rawForced = false;
    // Every port also listens on TCP: the tcp setting, or tcpForced.
    bool tcp = false;
    // --tcp: TCP whatever configuration.xml says. Before setup.
    bool tcpForced = false;
    // --buffer-limit in bytes, whatever configuration.xml says; 0: the setting, else the default. Before setup.
    std::uint64_t bufferLimit = 0;
    // --rotate-size and --rotate-time: while a recording is open its files follow one another. Before setup.
    RotationLimits rotationLimits;
    // --print: a line per recorded message on standard output. Before setup.
    bool print = false;
    std::unique_ptr<LivePrinter> printer;
    // --ports: exactly these ports, each once, instead of the grid; empty: the grid. Before setup.
    std::vector<std::uint16_t> portList;
    // --control: the control port whatever configuration.xml says; 0: not given. Before setup.
    std::int32_t controlForced = 0;
    // --bind: the local IPv4 address (host byte order) of every socket; 0: every address. Before setup.
    std::uint32_t bindAddress = 0;
    // --filter: the address patterns a message must match one of to be recorded; empty: all. Before setup.
    std::vector<std::string> filters;
    // --forward: where every datagram of the data ports is also sent, resolved. Before setup.
    std::vector<ForwardTarget> forwards;
    // --ipv6: every socket on :: (dual-stack), whatever configuration.xml says. Before setup.
    bool ipv6Forced = false;
    // --multicast and --multicast-interface as written: the groups every data port joins and the
    // interface's IPv4 address; empty: configuration.xml's. Before setup.
    std::vector<std::string> multicastGroupTexts;
    std::string multicastInterfaceText;
    // --preroll in milliseconds, whatever configuration.xml says; -1: not given. Before setup.
    std::int32_t prerollForced = -1;
    // --control-from: who may send commands; controlFromForced: given, whatever configuration.xml says.
    std::vector<SourcePrefix> controlFrom;
    bool controlFromForced = false;
    // The pre-roll in milliseconds that applies, 0 to TakeLine::maxPrerollMillis.
    std::int32_t prerollMillis = 0;
    std::unique_ptr<ControlReceiver> controlReceiver;
    // With a control port: where each take begins and ends by arrival time.
    std::shared_ptr<TakeLine> takes;
    std::unique_ptr<Zentrel[]> recorders;
    // The stream being written, as of the last frame while a rotation runs.
    std::shared_ptr<ThreadedStream> stream;
    // Port and counters of every recorder; outlive the recorders so that exit can sum them up.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const ofxOscReceiveCounters>>> captureCounters;

private:
    // One integer setting: its value as always read; a text that is not a whole number is named on standard error.
    int readSetting(const ofxXmlSettings& settings, const char* name, int defaultValue) const;
    LossNotice lossNotice{ofxOsc::MemoryBudget::process()};
    RecordingStatus status;
    // The figures of the status line: every recorder's, and the current dump file's size.
    RecordingStatus::Totals statusTotals() const;
    // The command line over the file: --control, or no control port under --ports alone.
    void applyCommandLinePorts();
    // Whether recording starts at setup: no control port, and no file or --ports.
    bool recordsAtOnce(bool configured) const { return controlPort <= 0 && (!configured || !portList.empty()); }
    // --bind's address as written, 192.168.1.20.
    std::string bindAddressText() const;
    // The port of recorder k: the k-th of --ports, or its slot of the grid.
    std::int64_t slotPort(std::int64_t k) const;
    std::shared_ptr<const std::vector<zentrel::oscwire::AddressPattern>> filter;  // shared by the recorders
    std::shared_ptr<ofxOsc::UdpForwarder> forwarder;  // shared by the recorders; outlives them
    // Raw capture, filter and forwarding of one data port's recorder, before its setup.
    void prepareRecorder(Zentrel& recorder) const;
    // After all sockets are bound: keeps each recorder's counters for the summary and warns of small buffers.
    void reportCaptureSetup();
    // The recorders the settings ask for, after the line that refuses or finds none; 0 then.
    std::int64_t plannedRecorderCount() const;
    // False, after one line, when the control port is a data port, the --bind address is not
    // this machine's, or the open-file limit leaves no room for every socket and the files of a recording.
    bool portsCanBeSetUp(const PortGrid& grid) const;
    // False when a recorder lacked a thread or buffers: the recorders after it are not set up.
    bool createRecorders(std::int64_t count);
    void closeStream();
    // What the rotation calls on its thread: new streams, the recorders, the lines.
    StreamRotation::Parties rotationParties();
    // Hands the open stream to the rotation, if any, once the recorders exist.
    void beginRotation();
    // Ends the rotation's thread; stream is then the one being written.
    void endRotation();
    void attachToRecorders(const std::shared_ptr<ThreadedStream>& target);
    // False when the control receiver lacked a thread or buffers; a port it cannot bind is only reported.
    bool setupControlReceiver();
    // The start-up line: the mode, the ports listened on, the data folder.
    void reportMode(bool configured) const;
    // configuration.xml as the lines show it, in the folder it is read from.
    static std::string shownConfigurationPath();
    // The line for a stream once it is closed: its path, records and bytes.
    void reportClosed(const ThreadedStream& closed) const;
    // configuration.xml's ipv6, multicast and multicastinterface, where the command line left them.
    void readNetworkSettings(const ofxXmlSettings& settings);
    // Falls back to IPv4 without IPv6; reads the groups and the interface, naming each bad one.
    void prepareNetwork();
    // After the recorders' setup: one line per group that a data port could not join.
    void reportJoinFailures() const;
    bool ipv6 = false;
    std::vector<zentrel::net::MulticastGroup> multicastGroups;  // those to join, as read
    std::vector<std::string> joinedGroupTexts;                  // their texts
    std::uint32_t multicastInterface = 0;
    // preroll and controlfrom of configuration.xml, inside its root, unless the command line gave them.
    void readTakeSettings(ofxXmlSettings& settings);
    // Before the attached take's stream closes: ends the take, waits (briefly) until every recorder
    // has pushed what arrived before its end, then detaches it.
    void settleTake();
    // The exit line of the control port's sender filter.
    void printControlSummary() const;
    // The tag of the /START the frame is handling: the take startRecording opens.
    std::uint64_t startTag = 0;
    // Recording started at setup (no control port): no datagram can be outside a recording.
    bool recordingAtOnce = false;
    std::unique_ptr<StreamRotation> rotation;
    // The recorders' reference to stream until the rotation takes it (StreamRotation::recorderReference).
    std::shared_ptr<ThreadedStream> recorderStream;
};
