// zclserver.cpp - EmbeddedServer: parses each request into a statement (zclrequest.cpp),
// answers a node-status statement from the store and a deploy statement from the deploy
// controller, and writes the rows as the SOAP answer.
//
//   zclsrv::EmbeddedServer server(*store, "alice");
//   zclsrv::Reply r = server.send("SELECT NODE FROM Z9SRV.INODESTS WHERE THRUNODE='h1:QW'");
//   // r.status 0, r.text "<?xml ...?><Envelope><Body><Result><ROW><NODE>..."
//
// No text of a request reaches SQLite as SQL: the store compiles node-status statements
// into SQL of its own with the request's values as parameters (zclnodequery.cpp).
#include <cstring>
#include <new>

#include "zclhost.h"
#include "zclresponse.h"
#include "zclserverint.h"

namespace zclsrv {
namespace {

Reply failure(int status, const std::string &why) { return Reply{status, why}; }

// ---- the answer ----------------------------------------------------------------------

// Writes rows of the statement's columns as the SOAP answer, HOSTADDR with its NM child.
class Answer {
public:
    explicit Answer(const std::vector<std::string> &columns) : columns_(columns) {
        for (const std::string &column : columns)
            names_.push_back(detail::xmlElementName(column.c_str()));
    }
    // False, with the reason kept, when a value cannot be carried or the answer grows too large.
    bool add(const std::vector<std::string> &values);
    Reply reply() const {
        if (!why_.empty()) return failure(STATUS_STATEMENT_FAILED, why_);
        return Reply{0, out_ + detail::kSoapTail};
    }

private:
    const std::vector<std::string> &columns_;
    std::vector<std::string> names_;
    std::string out_ = detail::kSoapHead;
    std::string why_;
};

bool Answer::add(const std::vector<std::string> &values) {
    out_ += "<ROW>";
    for (std::size_t c = 0; c < names_.size(); ++c) {
        const std::string &value = values[c];
        if (!detail::appendColumn(out_, names_[c], value.data(), value.size(),
                                  columns_[c] == "HOSTADDR")) {
            why_ = "a value of column " + names_[c] + " holds a character the answer cannot carry";
            return false;
        }
    }
    out_ += "</ROW>";
    if (out_.size() + std::strlen(detail::kSoapTail) > ZCL_RESPONSE_MAX_BYTES) {
        why_ = "the answer is larger than " + std::to_string(ZCL_RESPONSE_MAX_BYTES) + " bytes";
        return false;
    }
    return true;
}

// ---- the deploy request --------------------------------------------------------------

// The request columns of QAR.QARDPLY and where a deploy request keeps their values.
const struct {
    const char *column;
    std::optional<std::string> detail::DeployRequest::*field;
} kDeployFields[] = {
    {"TARGETMSN", &detail::DeployRequest::targetMsn},
    {"COMMAND", &detail::DeployRequest::command},
    {"CONTEXT", &detail::DeployRequest::context},
    {"PGCONFIG", &detail::DeployRequest::pgConfig},
    {"PGSCRIPT", &detail::DeployRequest::pgScript},
    {"NODEID", &detail::DeployRequest::nodeId},
    {"PRODUCT", &detail::DeployRequest::product},
};

std::optional<std::string> *deployField(detail::DeployRequest &request, const std::string &column) {
    for (const auto &f : kDeployFields) {
        if (column == f.column) return &(request.*f.field);
    }
    return nullptr;
}

const char kDeployWhere[] =
    "a deploy request's WHERE is an AND of equalities on TARGETMSN, COMMAND, CONTEXT,"
    " PGCONFIG, PGSCRIPT, NODEID and PRODUCT";

// Takes the equalities of `condition` (one, or an AND of them) into `request`; a column
// given two different values is the conflict. False with the reason for anything else.
bool deployRequestOf(const Condition &condition, detail::DeployRequest *request, std::string *why) {
    if (condition.kind == Condition::Kind::all) {
        for (const Condition &part : condition.parts) {
            if (!deployRequestOf(part, request, why)) return false;
        }
        return true;
    }
    const Comparison &c = condition.comparison;
    std::optional<std::string> *field =
        condition.kind == Condition::Kind::comparison ? deployField(*request, c.column) : nullptr;
    if (!field || c.op != Comparison::Op::equals) {
        *why = kDeployWhere;
        return false;
    }
    if (*field && **field != c.value && request->conflict.empty()) request->conflict = c.column;
    if (!*field) *field = c.value;
    return true;
}

// The answer row's value of `column`: the answer's columns, or the request's own values.
std::string deployValue(const std::string &column, detail::DeployRequest &request,
                        const detail::DeployAnswer &answer) {
    if (column == "RETVAL") return answer.retval;
    if (column == "RETMSGID") return answer.msgId;
    if (column == "RETMSGPARM") return answer.msgParm;
    const std::optional<std::string> *field = deployField(request, column);
    return field && *field ? **field : std::string();
}

}  // namespace

struct EmbeddedServer::Impl {
    Impl(Store &s, std::string u) : store(s), controller(s, std::move(u)) {}

    Reply run(const std::string &request);
    Reply lookup(const SelectStatement &statement);
    Reply deploy(const SelectStatement &statement);

    Store &store;
    detail::DeployController controller;
};

Reply EmbeddedServer::Impl::run(const std::string &request) {
    if (request.size() >= ZCL_REQUEST_BUFFER_SIZE) {
        return failure(STATUS_REFUSED, "the request is longer than " +
                                           std::to_string(ZCL_REQUEST_BUFFER_SIZE - 1) + " bytes");
    }
    if (request.find('\0') != std::string::npos) {
        return failure(STATUS_REFUSED, "the request holds a NUL character");
    }
    std::string why;
    const std::optional<SelectStatement> statement = detail::parseRequest(request, &why);
    if (!statement) return failure(STATUS_REFUSED, why);
    return statement->table == Table::nodeStatus ? lookup(*statement) : deploy(*statement);
}

Reply EmbeddedServer::Impl::lookup(const SelectStatement &statement) {
    Answer answer(statement.columns);
    std::string why;
    const int status = store.selectSystems(
        statement, [&](const std::vector<std::string> &values) { return answer.add(values); },
        &why);
    if (status != 0) return failure(status, why);
    return answer.reply();
}

Reply EmbeddedServer::Impl::deploy(const SelectStatement &statement) {
    detail::DeployRequest request;
    std::string why;
    if (!deployRequestOf(statement.where, &request, &why)) return failure(STATUS_REFUSED, why);
    const detail::DeployAnswer decided = controller.answer(request);
    std::vector<std::string> values;
    for (const std::string &column : statement.columns) {
        values.push_back(deployValue(column, request, decided));
    }
    Answer answer(statement.columns);
    answer.add(values);
    return answer.reply();
}

std::string deployAnswerId(const std::string &answer) {
    static const std::string open = "<RETMSGID>", close = "</RETMSGID>";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) return "";
    const std::size_t end = answer.find(close, start);
    return end == std::string::npos ? ""
                                    : answer.substr(start + open.size(), end - start - open.size());
}

bool isChangeAnswerId(const std::string &id) {
    return id == "QARDP000I" || id == "QARDP007I" || id == "QARDP008I";
}

EmbeddedServer::EmbeddedServer(Store &store, std::string user)
    : impl_(std::make_unique<Impl>(store, std::move(user))) {}

EmbeddedServer::~EmbeddedServer() = default;

Reply EmbeddedServer::send(const std::string &request) {
    try {
        return impl_->run(request);
    } catch (const std::bad_alloc &) {
        return failure(STATUS_STATEMENT_FAILED, "out of memory");
    }
}

Reply EmbeddedServer::deploy(const std::string &request, const RequestNotes &notes,
                             ChangeResult *change) {
    struct Noted {
        detail::DeployController &controller;
        ~Noted() {
            controller.setNotes(RequestNotes{});
            controller.setDryRun(false);
        }
    } noted{impl_->controller};
    impl_->controller.setNotes(notes);
    Reply reply = send(request);
    std::optional<ChangeResult> decided = impl_->controller.takeDecided();
    if (reply.status == 0 && decided) *change = std::move(*decided);
    return reply;
}

Reply EmbeddedServer::preview(const std::string &request, const RequestNotes &notes,
                              ChangeResult *change) {
    impl_->controller.setDryRun(true);  // until deploy() returns
    return deploy(request, notes, change);
}

}  // namespace zclsrv
