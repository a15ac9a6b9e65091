// qarcliconfiguresystem.cpp - the configure-system command.
#include "qarcli.h"

// ==== Section A: command entry, requests, answers, registration, constants ==============

// ==== end of section A ==================================================================

// ==== Section B: confirmation prompt ====================================================
//
// confirmRequestExecution asks "007I" with the run's managed system name and reads one
// character at a time until it gets Y, y, N or n; line ends pass silently, any other
// character is echoed in "016E". The end of standard input (or a read error) answers no.
// Outside a run (no record) it answers no without asking; -f answers yes at once.

QAR_CLI_EXPORT int confirmRequestExecution(void) {
    QAR_TRACE_FUNCTION();
    if (m_forceFlag != 0) QAR_RETURN(1);
    if (!m_currentAgentInfo) {
        QAR_ERROR("ERROR - no run under way, nothing to confirm");
        QAR_RETURN(0);
    }
    displayOneParamMessage(m_currentAgentInfo->managedSystemName, "007I", QAR_CLI_CATALOG, 0);
    int c = std::getchar();
    int answer;
    while ((answer = qarcli::confirmationAnswer(c)) < 0 && c != EOF) {
        if (c != '\r' && c != '\n') {
            const char echo[2] = {static_cast<char>(c), '\0'};
            displayOneParamMessage(echo, "016E", QAR_CLI_CATALOG, 0);
        }
        c = std::getchar();
    }
    QAR_RETURN(answer < 0 ? 0 : answer);
}

// ==== end of section B ==================================================================
