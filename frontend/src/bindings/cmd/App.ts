// Wrappers of the bound methods of App that the page calls.
import { callBound } from '../call'
import type * as aimaker from '../models/aimaker'
import type * as cmd from '../models/cmd'
import type * as mcp from '../models/mcp'
import type * as version from '../models/version'

export function CompleteSetup(): Promise<void> {
  return callBound('App', 'CompleteSetup', [])
}

export function CreateMCPServer(a0: string, a1: mcp.MCPServerConfigDetails): Promise<void> {
  return callBound('App', 'CreateMCPServer', [a0, a1])
}

export function DeleteMCPServer(a0: string): Promise<void> {
  return callBound('App', 'DeleteMCPServer', [a0])
}

export function GetAgentExecutionLog(a0: string, a1: string): Promise<string> {
  return callBound('App', 'GetAgentExecutionLog', [a0, a1])
}

export function GetAnthropicAPIKey(): Promise<string> {
  return callBound('App', 'GetAnthropicAPIKey', [])
}

export function GetClaudeSettings(): Promise<cmd.ClaudeSettings> {
  return callBound('App', 'GetClaudeSettings', [])
}

export function GetConfigFolderPath(): Promise<string> {
  return callBound('App', 'GetConfigFolderPath', [])
}

export function GetDataFolderPath(): Promise<string> {
  return callBound('App', 'GetDataFolderPath', [])
}

export function GetMCPServersList(): Promise<mcp.MCPServerDetailsMap> {
  return callBound('App', 'GetMCPServersList', [])
}

export function GetModels(): Promise<aimaker.ModelInfo[]> {
  return callBound('App', 'GetModels', [])
}

export function GetOllamaSettings(): Promise<cmd.OllamaSettings> {
  return callBound('App', 'GetOllamaSettings', [])
}

export function GetOpenAIAPIKey(): Promise<string> {
  return callBound('App', 'GetOpenAIAPIKey', [])
}

export function GetOpenAISettings(): Promise<cmd.OpenAISettings> {
  return callBound('App', 'GetOpenAISettings', [])
}

export function GetVersion(): Promise<version.VersionInfo> {
  return callBound('App', 'GetVersion', [])
}

export function GetVoyageAPIKey(): Promise<string> {
  return callBound('App', 'GetVoyageAPIKey', [])
}

export function HasAgentExecutionLog(a0: string, a1: string): Promise<boolean> {
  return callBound('App', 'HasAgentExecutionLog', [a0, a1])
}

export function HasConversationLog(a0: string, a1: string): Promise<boolean> {
  return callBound('App', 'HasConversationLog', [a0, a1])
}

export function InitializeBuiltInMCPServers(): Promise<void> {
  return callBound('App', 'InitializeBuiltInMCPServers', [])
}

export function IsFirstRun(): Promise<boolean> {
  return callBound('App', 'IsFirstRun', [])
}

export function GetStartupNotices(): Promise<string[]> {
  return callBound('App', 'GetStartupNotices', [])
}

export function IsMCPEnvironmentVariableSecret(a0: string, a1: string): Promise<boolean> {
  return callBound('App', 'IsMCPEnvironmentVariableSecret', [a0, a1])
}

export function LoadPrompts(): Promise<cmd.PromptSettings> {
  return callBound('App', 'LoadPrompts', [])
}

export function LoadTroubleshootingSettings(): Promise<cmd.TroubleshootingSettings> {
  return callBound('App', 'LoadTroubleshootingSettings', [])
}

export function OpenFinder(a0: string): Promise<void> {
  return callBound('App', 'OpenFinder', [a0])
}

export function RefreshOllamaModels(): Promise<aimaker.ModelInfo[]> {
  return callBound('App', 'RefreshOllamaModels', [])
}

export function RestartMCPServer(a0: string): Promise<void> {
  return callBound('App', 'RestartMCPServer', [a0])
}

export function SaveAnthropicAPIKey(a0: string): Promise<void> {
  return callBound('App', 'SaveAnthropicAPIKey', [a0])
}

export function SaveClaudeSettings(a0: cmd.ClaudeSettings): Promise<void> {
  return callBound('App', 'SaveClaudeSettings', [a0])
}

export function SaveOllamaSettings(a0: cmd.OllamaSettings): Promise<void> {
  return callBound('App', 'SaveOllamaSettings', [a0])
}

export function SaveOpenAIAPIKey(a0: string): Promise<void> {
  return callBound('App', 'SaveOpenAIAPIKey', [a0])
}

export function SaveOpenAISettings(a0: cmd.OpenAISettings): Promise<void> {
  return callBound('App', 'SaveOpenAISettings', [a0])
}

export function SavePrompts(a0: cmd.PromptSettings): Promise<void> {
  return callBound('App', 'SavePrompts', [a0])
}

export function SaveTroubleshootingSettings(a0: cmd.TroubleshootingSettings): Promise<void> {
  return callBound('App', 'SaveTroubleshootingSettings', [a0])
}

export function SaveVoyageAPIKey(a0: string): Promise<void> {
  return callBound('App', 'SaveVoyageAPIKey', [a0])
}

export function ShowCommandFileDialog(): Promise<string> {
  return callBound('App', 'ShowCommandFileDialog', [])
}

export function ShowFileAttachmentDialog(): Promise<string[]> {
  return callBound('App', 'ShowFileAttachmentDialog', [])
}

export function ShowMultipleFilesDialog(): Promise<string[]> {
  return callBound('App', 'ShowMultipleFilesDialog', [])
}

export function ShowProjectFolderDialog(): Promise<string> {
  return callBound('App', 'ShowProjectFolderDialog', [])
}

export function ShowSelectFolderDialog(a0: string): Promise<string> {
  return callBound('App', 'ShowSelectFolderDialog', [a0])
}

export function TestOllamaConnection(): Promise<boolean> {
  return callBound('App', 'TestOllamaConnection', [])
}

export function UpdateMCPServerConfig(a0: string, a1: mcp.MCPServerConfigDetails): Promise<void> {
  return callBound('App', 'UpdateMCPServerConfig', [a0, a1])
}

export function UpdateMCPServerEnvironmentVariable(a0: string, a1: string, a2: string, a3: boolean): Promise<void> {
  return callBound('App', 'UpdateMCPServerEnvironmentVariable', [a0, a1, a2, a3])
}

export function ValidateAPIKey(a0: string, a1: string): Promise<void> {
  return callBound('App', 'ValidateAPIKey', [a0, a1])
}

export function ValidateFolderPath(a0: string): Promise<void> {
  return callBound('App', 'ValidateFolderPath', [a0])
}
