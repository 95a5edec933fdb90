// Wrappers of the bound methods of AgentsService that the page calls.
import { callBound } from '../call'
import type * as agent from '../models/agent'
import type * as context from '../models/context'

export function AddAgentContextFolder(a0: string, a1: context.ContextFolder): Promise<void> {
  return callBound('AgentsService', 'AddAgentContextFolder', [a0, a1])
}

export function AddAgentInstruction(a0: string, a1: string): Promise<string> {
  return callBound('AgentsService', 'AddAgentInstruction', [a0, a1])
}

export function AddAgentMemory(a0: string, a1: string): Promise<string> {
  return callBound('AgentsService', 'AddAgentMemory', [a0, a1])
}

export function CreateAgent(a0: string, a1: string): Promise<agent.Agent> {
  return callBound('AgentsService', 'CreateAgent', [a0, a1])
}

export function DeleteAgent(a0: string): Promise<void> {
  return callBound('AgentsService', 'DeleteAgent', [a0])
}

export function DeleteAgentInstruction(a0: string, a1: string): Promise<void> {
  return callBound('AgentsService', 'DeleteAgentInstruction', [a0, a1])
}

export function DeleteAgentMemory(a0: string, a1: string): Promise<void> {
  return callBound('AgentsService', 'DeleteAgentMemory', [a0, a1])
}

export function EstimateAgentFolderTokens(a0: string, a1: string): Promise<number> {
  return callBound('AgentsService', 'EstimateAgentFolderTokens', [a0, a1])
}

export function ExecuteAgent(a0: string, a1: string, a2: Record<string, string>, a3: string): Promise<agent.AgentExecution> {
  return callBound('AgentsService', 'ExecuteAgent', [a0, a1, a2, a3])
}

export function ExtractTemplateVariables(a0: string): Promise<agent.TemplateVariable[]> {
  return callBound('AgentsService', 'ExtractTemplateVariables', [a0])
}

export function GenerateDefaultToolID(a0: string): Promise<string> {
  return callBound('AgentsService', 'GenerateDefaultToolID', [a0])
}

export function GenerateUniqueExecutionID(): Promise<string> {
  return callBound('AgentsService', 'GenerateUniqueExecutionID', [])
}

export function GetAgentMCPToolSelection(a0: string): Promise<agent.MCPToolSelection> {
  return callBound('AgentsService', 'GetAgentMCPToolSelection', [a0])
}

export function GetAgentPromptTemplate(a0: string): Promise<string> {
  return callBound('AgentsService', 'GetAgentPromptTemplate', [a0])
}

export function ListAgentContextFolders(a0: string): Promise<context.ContextFolder[]> {
  return callBound('AgentsService', 'ListAgentContextFolders', [a0])
}

export function ListAgentExecutions(a0: string): Promise<agent.AgentExecution[]> {
  return callBound('AgentsService', 'ListAgentExecutions', [a0])
}

export function ListAgentInstructions(a0: string): Promise<context.InstructionItem[]> {
  return callBound('AgentsService', 'ListAgentInstructions', [a0])
}

export function ListAgentMemories(a0: string): Promise<context.MemoryItem[]> {
  return callBound('AgentsService', 'ListAgentMemories', [a0])
}

export function ListAgents(): Promise<agent.Agent[]> {
  return callBound('AgentsService', 'ListAgents', [])
}

export function RefreshAgentFolderTokens(a0: string): Promise<void> {
  return callBound('AgentsService', 'RefreshAgentFolderTokens', [a0])
}

export function RefreshAgentFolderTokensByIndex(a0: string, a1: number): Promise<number> {
  return callBound('AgentsService', 'RefreshAgentFolderTokensByIndex', [a0, a1])
}

export function RemoveAgentContextFolder(a0: string, a1: string): Promise<void> {
  return callBound('AgentsService', 'RemoveAgentContextFolder', [a0, a1])
}

export function ToggleAgentFolderVisibility(a0: string, a1: number): Promise<boolean> {
  return callBound('AgentsService', 'ToggleAgentFolderVisibility', [a0, a1])
}

export function UpdateAgentContextFolder(a0: string, a1: string, a2: context.ContextFolder): Promise<void> {
  return callBound('AgentsService', 'UpdateAgentContextFolder', [a0, a1, a2])
}

export function UpdateAgentInstruction(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('AgentsService', 'UpdateAgentInstruction', [a0, a1, a2])
}

export function UpdateAgentMCPExposure(a0: string, a1: agent.UpdateAgentMCPExposureData): Promise<agent.Agent> {
  return callBound('AgentsService', 'UpdateAgentMCPExposure', [a0, a1])
}

export function UpdateAgentMCPToolSelection(a0: agent.UpdateMCPToolSelectionRequest): Promise<void> {
  return callBound('AgentsService', 'UpdateAgentMCPToolSelection', [a0])
}

export function UpdateAgentMemory(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('AgentsService', 'UpdateAgentMemory', [a0, a1, a2])
}

export function UpdateAgentModel(a0: string, a1: string): Promise<agent.Agent> {
  return callBound('AgentsService', 'UpdateAgentModel', [a0, a1])
}

export function UpdateAgentNameAndDescription(a0: string, a1: string, a2: string): Promise<agent.Agent> {
  return callBound('AgentsService', 'UpdateAgentNameAndDescription', [a0, a1, a2])
}

export function UpdateAgentPromptTemplate(a0: string, a1: string): Promise<void> {
  return callBound('AgentsService', 'UpdateAgentPromptTemplate', [a0, a1])
}

export function UpdateAgentVariables(a0: string, a1: agent.AgentVariable[]): Promise<agent.Agent> {
  return callBound('AgentsService', 'UpdateAgentVariables', [a0, a1])
}
