#include "glimra/common/rfb_constants.h"

namespace glimra {

std::string_view ClientMessageTypeName(ClientMessageType t) {
  switch (t) {
    case SetPixelFormatMsgType:
      return "SetPixelFormat";
    case SetEncodingsMsgType:
      return "SetEncodings";
    case FramebufferUpdateRequestMsgType:
      return "FramebufferUpdateRequest";
    case KeyEventMsgType:
      return "KeyEvent";
    case PointerEventMsgType:
      return "PointerEvent";
    case ClientCutTextMsgType:
      return "ClientCutText";
    case SetDesktopSizeMsgType:
      return "SetDesktopSize";
    case QEMUExtendedKeyEventMsgType:
      return "QEMUExtendedKeyEvent";
    default:
      return "";
  }
}

std::string_view ServerMessageTypeName(ServerMessageType t) {
  switch (t) {
    case FramebufferUpdate:
      return "FramebufferUpdate";
    case SetColourMapEntries:
      return "SetColourMapEntries";
    case Bell:
      return "Bell";
    case ServerCutText:
      return "ServerCutText";
    default:
      return "";
  }
}

std::string_view EncodingTypeName(EncodingType t) {
  static constexpr std::string_view kQuality[] = {
      "EncJPEGQualityLevelPseudo1", "EncJPEGQualityLevelPseudo2", "EncJPEGQualityLevelPseudo3",
      "EncJPEGQualityLevelPseudo4", "EncJPEGQualityLevelPseudo5", "EncJPEGQualityLevelPseudo6",
      "EncJPEGQualityLevelPseudo7", "EncJPEGQualityLevelPseudo8", "EncJPEGQualityLevelPseudo9",
      "EncJPEGQualityLevelPseudo10"};
  static constexpr std::string_view kCompression[] = {
      "EncCompressionLevel1", "EncCompressionLevel2", "EncCompressionLevel3",
      "EncCompressionLevel4", "EncCompressionLevel5", "EncCompressionLevel6",
      "EncCompressionLevel7", "EncCompressionLevel8", "EncCompressionLevel9",
      "EncCompressionLevel10"};
  if (t >= EncJPEGQualityLevelPseudo1 && t <= EncJPEGQualityLevelPseudo10) {
    return kQuality[t + 33 - 1];
  }
  if (t >= EncCompressionLevel1 && t <= EncCompressionLevel10) {
    return kCompression[t + 257 - 1];
  }
  switch (t) {
    case EncRaw:
      return "EncRaw";
    case EncCopyRect:
      return "EncCopyRect";
    case EncRRE:
      return "EncRRE";
    case EncCoRRE:
      return "EncCoRRE";
    case EncHextile:
      return "EncHextile";
    case EncZlib:
      return "EncZlib";
    case EncTight:
      return "EncTight";
    case EncZlibHex:
      return "EncZlibHex";
    case EncUltra1:
      return "EncUltra1";
    case EncUltra2:
      return "EncUltra2";
    case EncTRLE:
      return "EncTRLE";
    case EncZRLE:
      return "EncZRLE";
    case EncJPEG:
      return "EncJPEG";
    case EncJRLE:
      return "EncJRLE";
    case EncTightPNGBase64:
      return "EncTightPNGBase64";
    case EncTightDiffComp:
      return "EncTightDiffComp";
    case EncVMWDefineCursor:
      return "EncVMWDefineCursor";
    case EncVMWCursorState:
      return "EncVMWCursorState";
    case EncVMWCursorPosition:
      return "EncVMWCursorPosition";
    case EncVMWTypematicInfo:
      return "EncVMWTypematicInfo";
    case EncVMWLEDState:
      return "EncVMWLEDState";
    case EncVMWServerCaps:
      return "EncVMWServerCaps";
    case EncVMWServerPush2:
      return "EncVMWServerPush2";
    case EncVMWFrameStamp:
      return "EncVMWFrameStamp";
    case EncOffscreenCopyRect:
      return "EncOffscreenCopyRect";
    case EncDesktopSizePseudo:
      return "EncDesktopSizePseudo";
    case EncLastRectPseudo:
      return "EncLastRectPseudo";
    case EncPointerPosPseudo:
      return "EncPointerPosPseudo";
    case EncCursorPseudo:
      return "EncCursorPseudo";
    case EncQEMUPointerMotionChangePseudo:
      return "EncQEMUPointerMotionChangePseudo";
    case EncQEMUExtendedKeyEventPseudo:
      return "EncQEMUExtendedKeyEventPseudo";
    case EncTightPng:
      return "EncTightPng";
    case EncLedStatePseudo:
      return "EncLedStatePseudo";
    case EncExtendedDesktopSizePseudo:
      return "EncExtendedDesktopSizePseudo";
    case EncXvpPseudo:
      return "EncXvpPseudo";
    case EncClientRedirect:
      return "EncClientRedirect";
    case EncFencePseudo:
      return "EncFencePseudo";
    case EncContinuousUpdatesPseudo:
      return "EncContinuousUpdatesPseudo";
    default:
      return "";
  }
}

}  // namespace glimra
