#include "net/failure.h"

namespace mavrel::net {

std::string size_text(std::size_t n) {
  if (n >= (std::size_t{1} << 20) && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string describe_failure(CURLcode rc, std::string_view detail, const std::optional<Origin>& origin,
                             const ClientOptions& o) {
  const std::string host = origin ? origin->host + ":" + origin->port : std::string("?");
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no se encuentra el servidor " + (origin ? origin->host : std::string("?"));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no se encuentra el proxy";
    case CURLE_COULDNT_CONNECT:
      return "no se puede conectar con " + host;
    case CURLE_OPERATION_TIMEDOUT:
      if (detail.starts_with("Operation too slow"))
        return "transferencia demasiado lenta: menos de " + size_text(static_cast<std::size_t>(o.low_speed_limit)) +
               "/s durante " + std::to_string(o.low_speed_time.count()) + " s";
      if (detail.starts_with("Connection timed out") || detail.starts_with("Resolving timed out") ||
          detail.starts_with("Failed to connect"))
        return "tiempo de conexión agotado con " + host;
      return o.total_timeout.count() > 0 ? "tiempo de espera agotado (" + duration_text(o.total_timeout) + ")"
                                         : "tiempo de espera agotado";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "certificado no válido en " + host;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "fallo de TLS con " + host;
    case CURLE_SEND_ERROR:
      return "la conexión se cortó al enviar";
    case CURLE_RECV_ERROR:
      if (detail.starts_with("Too large response headers")) return "cabeceras de respuesta demasiado grandes";
      return "la conexión se cortó al recibir";
    case CURLE_GOT_NOTHING:
      return "el servidor cerró la conexión sin responder";
    case CURLE_PARTIAL_FILE:
      return "la respuesta llegó incompleta";
    case CURLE_BAD_CONTENT_ENCODING:
      return "respuesta comprimida dañada";
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line beyond its 100 KB limit this way too.
      return "cabecera demasiado grande o memoria agotada";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocolo no admitido (solo http y https)";
    case CURLE_URL_MALFORMAT:
      return "dirección mal formada";
    case CURLE_WEIRD_SERVER_REPLY:
      return "el servidor no responde en HTTP";
    case CURLE_PROXY:
      return "fallo del proxy";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "fallo de HTTP/2 con " + host;
    case CURLE_SEND_FAIL_REWIND:
      return "no se pudo reenviar la petición";
    default:
      return "fallo de red (libcurl " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

bool lost_connection(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace mavrel::net
