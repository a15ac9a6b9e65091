// zclwire.h - what zcl and zcl-server agree on over HTTP: the SOAP 1.2 envelope that
// carries one request, the fault that carries a failed one, the paths, and which
// addresses may be reached without TLS.
//
//   std::string envelope = zclwire::requestEnvelope("SELECT NODE FROM Z9SRV.INODESTS");
//   std::string request, why;
//   zclwire::readRequestEnvelope(envelope, &request, &why);   // request as composed
//   std::string fault = zclwire::faultEnvelope(true, 0x5A430001, "only a SELECT ...");
//   zclwire::Fault f;  zclwire::readFault(fault, &f);           // f.status, f.reason
//
// The request text travels as the content of the Body's <zcl:request> exactly as the
// command composed it: its XML references are the envelope's own, and the server hands
// the content on undecoded, so the evaluation sees the same text as in the embedded
// mode. Only what would make the envelope ill-formed is escaped: '<', '>' and an '&'
// that starts no reference. The server's answer is the embedded server's SOAP answer,
// byte for byte.
#ifndef ZCLWIRE_H
#define ZCLWIRE_H

#include <string>

namespace zclwire {

constexpr char kSoapPath[] = "/soap";
constexpr char kApiPrefix[] = "/api/";
constexpr char kSoapContentType[] = "application/soap+xml";
constexpr char kJsonContentType[] = "application/json";
constexpr char kSoapNamespace[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kRequestNamespace[] = "urn:zcl:request";

// Largest request body the server reads: the request buffer and room for the envelope,
// twice over, since a request escaped in a JSON string (POST /api/deploy) grows.
constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024 + 16 * 1024;

// The envelope for `request`.
std::string requestEnvelope(const std::string &request);
// The request text of an envelope; false with `*why` when it is not a SOAP 1.2 envelope
// holding one <zcl:request> of text.
bool readRequestEnvelope(const std::string &envelope, std::string *request, std::string *why);

// A SOAP 1.2 fault: `sender` true for a fault of the request (env:Sender), false for one
// of the server (env:Receiver); `status` is the transport status the client reports.
struct Fault {
    bool sender = false;
    int status = 0;
    std::string reason;
};
std::string faultEnvelope(const Fault &fault);
// False when `text` is no such fault.
bool readFault(const std::string &text, Fault *fault);

// True for "127.x.y.z", "::1", "[::1]" and "localhost".
bool isLoopbackHost(const std::string &host);

}  // namespace zclwire

#endif
