#pragma once

#include "service/server_error.h"
#include "service/sign_in_step.h"
#include "service/transport.h"
#include "wire/records.h"
#include "wire/url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// The client of the service's helper API. A plain value: copies share only the transport, and any number of
// calls may run at once. Every operation blocks its caller and throws the transport's errors unchanged, a
// ServerError for a status it does not accept, or the DecodingError of a body that breaks the reading rules.
class Server {
public:
    // The most an answer's body may hold once decoded. A holdings list of tens of thousands of plug-ins stays
    // well below it; a larger body ends the call with ServerError tooLarge before it is parsed.
    static constexpr std::size_t answerLimit = std::size_t{16} << 20;

    Server(Url address, std::shared_ptr<Transport> transport);

    const Url& address() const { return address_; }
    const std::shared_ptr<Transport>& transport() const { return transport_; }

    // The account's holdings, or nothing when they have not changed since `version` (status 304).
    std::optional<Holdings> holdings(const std::string& credential, const std::optional<std::string>& version,
                                     std::stop_token stop = {}) const;

    // Tells the service which builds are now installed here, in the given order.
    void reportInstalls(const std::vector<std::string>& builds, const std::string& credential,
                        std::stop_token stop = {}) const;

    // Asks for a device sign-in code. The sign-in page it names must be an http or https address.
    SignInCode startSignIn(const std::string& hardwareId, const std::string& name,
                           std::stop_token stop = {}) const;

    // One poll of a sign-in in progress.
    SignInStep poll(const SignInCode& code, std::stop_token stop = {}) const;

    // The service's record of this computer.
    ThisComputer computer(const std::string& credential, std::stop_token stop = {}) const;

    // Hands the service this computer's push token.
    void sendPushToken(std::span<const std::uint8_t> token, const std::string& credential,
                       std::stop_token stop = {}) const;

    // The authorised GET that the plug-in list uses: "Authorization", and "If-None-Match" when a version is
    // given.
    Reply send(std::string_view path, const std::string& credential,
               const std::optional<std::string>& version, std::stop_token stop = {}) const;

    // How every operation turns a status it does not accept into an error.
    static ServerError failure(const std::string& body, const Response& response);

private:
    Request request(std::string_view path, std::string method) const;
    Reply exchange(const Request& request, std::stop_token stop) const;
    // Sends an authorised JSON body that the service takes with 204 and no answer.
    void deliver(std::string_view path, std::string method, const std::string& credential, std::string body,
                 std::stop_token stop) const;

    Url address_;
    std::shared_ptr<Transport> transport_;
};

} // namespace vorlanti
