/*
 * Assembles the gateway request head in one pass: values are checked first, then the lines are
 * appended to a local text in a fixed order, and aOut is replaced at the very end. The server type
 * picks the header names, and the DMZ flag picks which address is written.
 */
#include "transport/ssl_gateway_preamble.h"

#include <algorithm>

namespace _NEWCS_ {

namespace {

constexpr std::string_view kHead =
    "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
    "Accept: application/qimvo-ssl-gateway, */*\r\n";

bool HasControlByte(std::string_view aValue)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below
    // 0x20 and be refused.
    return std::any_of(aValue.begin(), aValue.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

void AddLine(CCmString& aText, std::string_view aName, std::string_view aValue)
{
    aText.append(aName);
    aText.append(aValue);
    aText.append("\r\n");
}

}  // namespace

CmResult BuildSslGatewayPreamble(const SslGatewayPreambleInput& aIn, CCmString& aOut,
                                 std::string_view* aRefused)
{
    if (!aIn.pParam) return CM_ERROR_NULL_POINTER;
    const GatewayParam& param = *aIn.pParam;
    const bool x = aIn.dwServerType == 1;

    auto refuse = [aRefused](std::string_view aField) {
        if (aRefused) *aRefused = aField;
        return CM_ERROR_FAILURE;
    };
    // Only the address that will be written is checked; the other one cannot refuse the request.
    if (aIn.dwDmz ? HasControlByte(aIn.strEncAddr) : HasControlByte(param.strGatewayAddr))
        return refuse(aIn.dwDmz ? "encrypted redirection address" : "gateway address");
    if (HasControlByte(param.strLocationId)) return refuse("location id");

    CCmString text(kHead);
    if (aIn.dwDmz) {
        // The same form for every server type.
        AddLine(text, "X-Qmv-Redirection-Enc-Addr: ", aIn.strEncAddr);
    } else {
        text.append(x ? "X-QMV-Redirection-Address: " : "QMV-Redirection-Address: ");
        AddLine(text, "tcp://", param.strGatewayAddr);
    }
    if (!param.strLocationId.empty())
        AddLine(text, x ? "X-QMV-Location-ID: " : "QMV-Location-ID: ", param.strLocationId);
    AddLine(text, x ? "X-QMV-Redirection-Option: " : "QMV-Redirection-Option: ", "1");
    if (aIn.bDataTransport && x) {
        // Types 1 and 3 write 1, types 2 and 4 write 2, and another type writes no line.
        if (aIn.dwMediaDataType == 1 || aIn.dwMediaDataType == 3)
            AddLine(text, "QMV-MediaType: ", "1");
        else if (aIn.dwMediaDataType == 2 || aIn.dwMediaDataType == 4)
            AddLine(text, "QMV-MediaType: ", "2");
    }
    // The empty line ends the head.
    text.append("\r\n");
    aOut = std::move(text);
    return CM_OK;
}

}  // namespace _NEWCS_
