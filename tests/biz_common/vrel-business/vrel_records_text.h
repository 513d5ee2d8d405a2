/*
 * Turns result records into single-line strings and compares those strings in place of the fields.
 * A toText() overload exists per record type, most of them starting with the shared text from
 * base(), and expectRecord() picks the overload by the static type of its arguments. A field that
 * is left out of its overload is therefore not compared at all, so a new record field has to be
 * added here too.
 */
#pragma once

// One-line texts of the business result records, so a test compares whole
// records and a failure shows every field. An expected msg of "?" stands for
// "any non-empty message" (the JSON library's wording is not ours to fix).

#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_responses.h"

namespace vreltest {

inline std::string base(const CommonResponse &r) {
    std::ostringstream o;
    o << "http=" << r.httpStatusCode << " code=" << r.code << " msg=" << r.msg;
    return o.str();
}

// Also accepts any record derived from CommonResponse that has no closer overload. Such a type
// still compiles, but its own fields drop out of the comparison.
inline std::string toText(const CommonResponse &r) {
    return base(r);
}
inline std::string toText(const QrCodeInfo &r) {
    return base(r) + " qrcodeId=" + r.qrcodeId + " jumpUrl=" + r.jumpUrl;
}
inline std::string toText(const LoginQrCodeInfo &r) {
    return base(r) + " token=" + r.token + " qrcodeJumpUrl=" + r.qrcodeJumpUrl;
}
inline std::string toText(const ScanQrCodeStatusResponse &r) {
    return base(r) + " status=" + std::to_string(r.status) + " jumpUrl=" + r.jumpUrl;
}
inline std::string toText(const PluginTicketResponse &r) {
    return base(r) + " ticket=" + r.ticket + " expireAt=" + std::to_string(r.expireAt);
}
inline std::string toText(const GetUploadFileTokenResponse &r) {
    return base(r) + " token=" + r.token + " reqUrl=" + r.reqUrl + " ttl=" + std::to_string(r.ttl) +
           " maxSize=" + std::to_string(r.maxSize);
}
inline std::string toText(const UpgradeInfoResponse &r) {
    std::string logs;
    // Brackets keep the entry borders visible: "a" and "b" give [a][b], a single "a,b" gives
    // [a,b], and an empty list gives nothing. Order counts.
    for (const auto &l : r.changeLogs) {
        logs += "[" + l + "]";
    }
    return base(r) + " versionName=" + r.versionName + " url=" + r.url + " md5=" + r.md5 +
           " releaseType=" + r.releaseType + " subtitle=" + r.subtitle +
           " versionCode=" + std::to_string(r.versionCode) + " changeLogs=" + logs + " updateType=" + r.updateType;
}
inline std::string toText(const PopupsInfoResponse &r) {
    std::string popups;
    for (const auto &p : r.popups) {
        // Values are told apart by position alone, so an empty one still leaves its comma.
        popups += "{" + std::to_string(p.enable) + "," + p.title + "," + p.description + "," + p.btnText + "," +
                  p.introLink + "," + p.primaryBtnText + "," + p.primaryIntroLink + "," + p.imgUrl + "}";
    }
    return base(r) + " popups=" + popups;
}
inline std::string toText(const UiSwitchResponse &r) {
    return base(r) + " switchOn=" + std::to_string(r.switchOn);
}
inline std::string toText(const PluginReleaseResponse &r) {
    std::string list;
    for (const auto &p : r.releases) {
        list += "{" + p.pluginId + "," + p.version + "," + p.action + "," + p.url + "," + p.md5 + "," +
                std::to_string(p.size) + "}";
    }
    return base(r) + " releases=" + list;
}
inline std::string toText(const WakeDeviceResponse &r) {
    return base(r) + " sameNetwork=" + std::to_string(r.currentDeviceInSameNetwork) +
           " assistCount=" + std::to_string(r.assistCount) + " routerWol=" + std::to_string(r.routerWol) +
           " routerType=" + r.routerType + " routerModel=" + r.routerModel + " baseBoard=" + r.baseBoard;
}
inline std::string toText(const TransportRpcRequestRsp &r) {
    // The data member writes itself to a stream, so it is compared as serialised text and not by
    // structure.
    std::ostringstream data;
    r.data.stringify(data);
    return base(r) + " target=" + r.target + " p=" + r.p + " needResponse=" + std::to_string(r.needResponse) +
           " data=" + data.str() + " responseData=" + r.responseData;
}
inline std::string toText(const TransportRpcResponseRsp &r) {
    return base(r) + " reqCode=" + std::to_string(r.reqCode) + " reqMsg=" + r.reqMsg + " callId=" + r.callId +
           " reqData=" + r.reqData;
}
// Prints the status itself instead of calling base(), so the text has no code or msg part.
inline std::string toText(const ThirdFeedbackToken &r) {
    return "http=" + std::to_string(r.httpStatusCode) + " token=" + r.token;
}
inline std::string toText(const UploadToFilepickerResponse &r) {
    return "http=" + std::to_string(r.httpStatusCode) + " url=" + r.url + " fsize=" + std::to_string(r.fsize) +
           " md5=" + r.md5 + " mime=" + r.mime + " body=" + r.body;
}
inline std::string toText(const QueryConfigureWidthVersionResponse &r) {
    std::string list;
    // Entries appear in the container's iteration order, which must be the same on both sides for
    // the texts to match.
    for (const auto &[name, item] : r.configures) {
        list += "{" + name + "," + item.data + "," + item.version + "," + std::to_string(item.status) + "}";
    }
    return base(r) + " configures=" + list;
}

// Takes expected by value because its msg may be overwritten below. Overloads of toText() belong
// above this template: one added later in this namespace is not found for a record type from
// elsewhere, and the CommonResponse overload could silently be used instead.
template <typename R> void expectRecord(R expected, const R &got) {
    // Decided at compile time, so record types without a msg member can still be used here.
    if constexpr (std::is_base_of_v<CommonResponse, R>) {
        if (expected.msg == "?") {
            EXPECT_FALSE(got.msg.empty());
            // Copying the real message over makes both texts agree on msg: with "?" expected and
            // "bad input" received, both print msg=bad input. An empty message has already failed
            // the check above, but the other fields are still compared.
            expected.msg = got.msg;
        }
    }
    EXPECT_EQ(toText(expected), toText(got));
}

} // namespace vreltest
