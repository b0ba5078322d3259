#include "scheme.hpp"

#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

// One request on a release page's scheme, answered at once from memory. The body points into the
// asset table, which lives as long as the process.
void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& serve = *static_cast<std::function<AssetResponse(std::string_view)>*>(data);
  const AssetResponse answer = serve(webkit_uri_scheme_request_get_uri(request));
  GInputStream* body =
      g_memory_input_stream_new_from_data(answer.body.data(), gssize(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, gint64(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, guint(answer.status),
                                        std::string(answer.reason).c_str());
  // The content type goes both ways: the engine takes a document's or a script's from the
  // response, but checks a stylesheet's against its Content-Type header (without that header it
  // refuses the styles).
  const std::string content_type(answer.content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, content_type.c_str(), nullptr);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

// A request that could not be answered still ends, with an error, rather than leave its load
// waiting for ever.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto fail = [request] {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the shell could not answer");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  guarded("a request for the page's files", fail, [&] { answer_request(request, data); });
}

}  // namespace

// A release page's scheme: answered by the shell, secure (the page gets a secure context, as a
// page from https would), and CORS-enabled so that module scripts and fetches, which always
// go in CORS mode, load from it.
void register_scheme(WebKitWebContext* web_context, const std::string& url,
                     std::function<AssetResponse(std::string_view)> serve) {
  const std::string scheme(g_uri_peek_scheme(url.c_str()));
  auto* handler = new std::function(std::move(serve));  // lives as long as the process
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, handler,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell::platform::webkitgtk
