// Where the driver's reports come from: the location text each report
// carries, by name. The driver reports with these, and a reader that must
// tell reports apart (morvane::Error's classification, a program's own
// handling) compares against them instead of copying the text. A text here
// is part of what operators read and scripts match: it does not change,
// spelling slips included.
#pragma once

namespace morvane::where {

// Opening, setting up and giving back the port.
inline constexpr const char kInitCreateFile[] = "CRelayCard::Init : CreateFile";
inline constexpr const char kInitSetCommState[] = "CRelayCard::Init : SetCommState";
inline constexpr const char kInitSetCommTimeouts[] = "CRelayCard::Init : SetCommTimeouts";
inline constexpr const char kInitSetCommMask[] = "CRelayCard::Init : SetCommMask";
inline constexpr const char kInitPurgeComm[] = "CRelayCard::Init : PurgeComm";
inline constexpr const char kInitWriteCommand[] = "CRelayCard::Init : WriteCommand";
inline constexpr const char kReleaseSetCommState[] = "CRelayCard::Release : SetCommState";
inline constexpr const char kReleaseSetCommTimeouts[] = "CRelayCard::Release : SetCommTimeouts";
inline constexpr const char kReleaseCloseHandle[] = "CRelayCard::Release : CloseHandle";
inline constexpr const char kDestructorSetCommState[] = "CRelayCard::~CRelayCard : SetCommState";
inline constexpr const char kDestructorSetCommTimeouts[] = "CRelayCard::~CRelayCard : SetCommTimeouts";
inline constexpr const char kDestructorCloseHandle[] = "CRelayCard::~CRelayCard : CloseHandle";

// The exchange.
inline constexpr const char kWriteFile[] = "CRelayCard::WriteCommand : WriteFile";
inline constexpr const char kWriteShort[] = "CRealyCard::WriteCommand : WriteFile : writes more or less as 4 bytes";
inline constexpr const char kWriteSetCommTimeouts[] = "CRelayCard::WriteCommand : SetCommTimeouts";
// Not a failure: frames an earlier exchange left on the line were dropped
// before this one.
inline constexpr const char kUnreadFramesDiscarded[] = "CRelayCard::WriteCommand : unread frames discarded";
inline constexpr const char kReadFile[] = "CRelayCard::ReadResponse : ReadFile";
inline constexpr const char kReadShort[] = "CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes";
inline constexpr const char kTooManyFrames[] = "CRelayCard::ReadResponse : too many frames";

// The answer check.
inline constexpr const char kChecksumError[] = "CRelayCard::CheckResponse : Checksumerror";
inline constexpr const char kUndefinedCommand[] = "CRelayCard::CheckResponse : ERROR - undefined command";
// An answer refused for the command sent, indexed by that command's code.
inline constexpr const char* const kRefusedAnswer[] = {
    "CRelayCard::CheckResponse : ERROR - NO_OPERATION", "CRelayCard::CheckResponse : ERROR - SETUP",
    "CRelayCard::CheckResponse : ERROR - GET_PORT",     "CRelayCard::CheckResponse : ERROR - SET_PORT",
    "CRelayCard::CheckResponse : ERROR - GET_OPTION",   "CRelayCard::CheckResponse : ERROR - SET_OPTION",
    "CRelayCard::CheckResponse : ERROR - SET_SINGLE",   "CRelayCard::CheckResponse : ERROR - DEL_SINGLE",
    "CRelayCard::CheckResponse : ERROR - TOGGLE",
};

// Arguments refused before anything is sent.
inline constexpr const char kSetWriteCommandInvalid[] = "CRelayCard::SetWriteCommand : invalid command";
inline constexpr const char kSetWriteAddressInvalid[] = "CRelayCard::SetWriteAddress : invalid card address";
inline constexpr const char kRelayOnInvalidAddress[] = "CRelayCard::RelayOn : invalid card address";
inline constexpr const char kRelayOnInvalidRelay[] = "CRelayCard::RelayOn : invalid relay number";
inline constexpr const char kRelayOffInvalidAddress[] = "CRelayCard::RelayOff : invalid card address";
inline constexpr const char kRelayOffInvalidRelay[] = "CRelayCard::RelayOff : invalid relay number";
inline constexpr const char kRelayCardOnInvalidAddress[] = "CRelayCard::RelayCardOn : invalid card address";
inline constexpr const char kRelayCardOffInvalidAddress[] = "CRelayCard::RelayCardOff : invalid card address";
inline constexpr const char kRelayCardToggleInvalidAddress[] = "CRelayCard::RelayCardToggle : invalid card address";
inline constexpr const char kSetRelaysInvalidAddress[] = "CRelayCard::SetRelays : invalid card address";
inline constexpr const char kGetStatusByteBroadcast[] = "CRelayCard::GetStatusByte : no broadcast";
inline constexpr const char kGetStatusByteInvalidAddress[] = "CRelayCard::GetStatusByte : invalid card address";
inline constexpr const char kSetOptionsInvalidAddress[] = "CRelayCard::SetOptions : invalid card address";
inline constexpr const char kSetOptionsInvalidOptions[] = "CRelayCard::SetOptions : invalid options";
inline constexpr const char kGetOptionsBroadcast[] = "CRelayCard::GetOptions : no broadcast";
inline constexpr const char kGetOptionsInvalidAddress[] = "CRelayCard::GetOptions : invalid card address";

// What morvane::Chain finds itself, beyond the driver's reports.
inline constexpr const char kChainOpen[] = "morvane::Chain::Open";
inline constexpr const char kChainNoAnswer[] = "morvane::Chain : no answer";
inline constexpr const char kChainArgument[] = "morvane::Chain : argument out of range";
inline constexpr const char kChainClosed[] = "morvane::Chain : closed";
// A served chain (mqtt://): the broker or the service that holds the chain
// could not be reached, or answered what no service says.
inline constexpr const char kChainService[] = "morvane::Chain : service";

}  // namespace morvane::where
