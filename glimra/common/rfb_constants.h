// RFB wire numbers: message types in both directions, encoding numbers, and
// their names as they appear in log lines. Unknown numbers have the empty
// name. Constant tables only; safe from any thread.
#ifndef VELTO_GLIMRA_COMMON_RFB_CONSTANTS_H_
#define VELTO_GLIMRA_COMMON_RFB_CONSTANTS_H_

#include <cstdint>
#include <string_view>

namespace glimra {

using ClientMessageType = uint8_t;
inline constexpr ClientMessageType SetPixelFormatMsgType = 0;
inline constexpr ClientMessageType SetEncodingsMsgType = 2;
inline constexpr ClientMessageType FramebufferUpdateRequestMsgType = 3;
inline constexpr ClientMessageType KeyEventMsgType = 4;
inline constexpr ClientMessageType PointerEventMsgType = 5;
inline constexpr ClientMessageType ClientCutTextMsgType = 6;
inline constexpr ClientMessageType ClientFenceMsgType = 248;
inline constexpr ClientMessageType SetDesktopSizeMsgType = 251;
inline constexpr ClientMessageType QEMUExtendedKeyEventMsgType = 255;
std::string_view ClientMessageTypeName(ClientMessageType t);

using ServerMessageType = int8_t;
inline constexpr ServerMessageType FramebufferUpdate = 0;
inline constexpr ServerMessageType SetColourMapEntries = 1;
inline constexpr ServerMessageType Bell = 2;
inline constexpr ServerMessageType ServerCutText = 3;
inline constexpr ServerMessageType ServerFence = -8;  // 248 on the wire
std::string_view ServerMessageTypeName(ServerMessageType t);

using EncodingType = int32_t;
inline constexpr EncodingType EncRaw = 0;
inline constexpr EncodingType EncCopyRect = 1;
inline constexpr EncodingType EncRRE = 2;
inline constexpr EncodingType EncCoRRE = 4;
inline constexpr EncodingType EncHextile = 5;
inline constexpr EncodingType EncZlib = 6;
inline constexpr EncodingType EncTight = 7;
inline constexpr EncodingType EncZlibHex = 8;
inline constexpr EncodingType EncUltra1 = 9;
inline constexpr EncodingType EncUltra2 = 10;
inline constexpr EncodingType EncTRLE = 15;
inline constexpr EncodingType EncZRLE = 16;
inline constexpr EncodingType EncJPEG = 21;
inline constexpr EncodingType EncJRLE = 22;
inline constexpr EncodingType EncTightPNGBase64 = 1464686101;
inline constexpr EncodingType EncTightDiffComp = 1464686102;
inline constexpr EncodingType EncVMWDefineCursor = 1464686180;
inline constexpr EncodingType EncVMWCursorState = 1464686181;
inline constexpr EncodingType EncVMWCursorPosition = 1464686182;
inline constexpr EncodingType EncVMWTypematicInfo = 1464686183;
inline constexpr EncodingType EncVMWLEDState = 1464686184;
inline constexpr EncodingType EncVMWServerCaps = 1464686202;
inline constexpr EncodingType EncVMWServerPush2 = 1464686203;
inline constexpr EncodingType EncVMWFrameStamp = 1464686204;
inline constexpr EncodingType EncOffscreenCopyRect = 1464686206;
// Quality level N (1..10) is -33 + N; compression level N is -257 + N.
inline constexpr EncodingType EncJPEGQualityLevelPseudo10 = -23;
inline constexpr EncodingType EncJPEGQualityLevelPseudo1 = -32;
inline constexpr EncodingType EncDesktopSizePseudo = -223;
inline constexpr EncodingType EncLastRectPseudo = -224;
inline constexpr EncodingType EncPointerPosPseudo = -232;
inline constexpr EncodingType EncCursorPseudo = -239;
inline constexpr EncodingType EncCompressionLevel10 = -247;
inline constexpr EncodingType EncCompressionLevel1 = -256;
inline constexpr EncodingType EncQEMUPointerMotionChangePseudo = -257;
inline constexpr EncodingType EncQEMUExtendedKeyEventPseudo = -258;
inline constexpr EncodingType EncTightPng = -260;
inline constexpr EncodingType EncLedStatePseudo = -261;
inline constexpr EncodingType EncExtendedDesktopSizePseudo = -308;
inline constexpr EncodingType EncXvpPseudo = -309;
inline constexpr EncodingType EncClientRedirect = -311;
inline constexpr EncodingType EncFencePseudo = -312;
inline constexpr EncodingType EncContinuousUpdatesPseudo = -313;
// Not in the name table (empty name); the client side follows its payload.
inline constexpr EncodingType EncDesktopNamePseudo = -307;
std::string_view EncodingTypeName(EncodingType t);

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_RFB_CONSTANTS_H_
